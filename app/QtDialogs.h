#pragma once

#include <QFileDialog>
#include <QPointer>

#include "Dialogs.h"

namespace velmora {

// The real dialogs: QMessageBox with the title as given (empty unless one is given), owned by
// the main window, and the window's two file dialogs (SaveDialog1, OpenDialog1), which keep
// the file and filter last chosen for the rest of the run and offer them again.
class QtDialogs : public Dialogs {
  public:
    QtDialogs();
    ~QtDialogs() override;
    QtDialogs(const QtDialogs&) = delete;
    QtDialogs& operator=(const QtDialogs&) = delete;

    void setOwner(QWidget* owner) { owner_ = owner; }

    void showMessage(MessageKind kind, const QString& text, const QString& title) override;
    bool askYesNo(const QString& text) override;
    std::optional<QString> chooseSaveFile(const FileDialogSetup& setup) override;
    std::optional<QString> chooseOpenFile(const FileDialogSetup& setup) override;

  private:
    struct FileDialog {
        QFileDialog* dialog = nullptr;  // kept to the end of the process, see QtDialogs.cpp
        QString chosen;                 // the file last chosen in it; empty before
    };
    std::optional<QString> runFileDialog(FileDialog& state, const FileDialogSetup& setup,
                                         QFileDialog::AcceptMode mode);
    QPointer<QWidget> owner_;
    FileDialog SaveDialog1;
    FileDialog OpenDialog1;
};

}  // namespace velmora
