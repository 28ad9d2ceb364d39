#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace velmora {

enum class MessageKind { Error, Warning, Information };

// What a command sets on a file dialog each time before it is shown.
struct FileDialogSetup {
    QString title;
    QString initialFolder;
    QStringList filters;    // Qt filter strings, e.g. "текстовые файлы (*.txt)"
    QString defaultSuffix;  // added to a name typed without one while the first filter is selected
    bool confirmOverwrite = false;
};

// Every modal box and file dialog goes through this seam: the window gets the real one,
// tests a scripted one that records what was shown and answers as told.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // A modal box owned by the main window; an empty title unless one is given.
    virtual void showMessage(MessageKind kind, const QString& text, const QString& title = {}) = 0;
    // Question icon, Yes and No, No the default. True for Yes.
    virtual bool askYesNo(const QString& text) = 0;
    // The chosen path, or nothing on Cancel.
    virtual std::optional<QString> chooseSaveFile(const FileDialogSetup& setup) = 0;
    virtual std::optional<QString> chooseOpenFile(const FileDialogSetup& setup) = 0;
};

}  // namespace velmora
