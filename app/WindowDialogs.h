#pragma once

#include <functional>

#include "Dialogs.h"

namespace velmora {

// The dialogs as the window's commands see them. Once the window's close has begun, no box
// or dialog appears any more: a message shows nothing, a question counts as No and a file
// dialog as Cancel, so the command ends quietly and the program can end.
class WindowDialogs : public Dialogs {
  public:
    // closed: true once the window's close has begun; asked before every box and dialog.
    WindowDialogs(Dialogs& dialogs, std::function<bool()> closed)
        : dialogs_(dialogs), closed_(std::move(closed)) {}

    void showMessage(MessageKind kind, const QString& text, const QString& title) override {
        if (!closed_()) dialogs_.showMessage(kind, text, title);
    }
    bool askYesNo(const QString& text) override { return !closed_() && dialogs_.askYesNo(text); }
    std::optional<QString> chooseSaveFile(const FileDialogSetup& setup) override {
        if (closed_()) return std::nullopt;
        return dialogs_.chooseSaveFile(setup);
    }
    std::optional<QString> chooseOpenFile(const FileDialogSetup& setup) override {
        if (closed_()) return std::nullopt;
        return dialogs_.chooseOpenFile(setup);
    }

  private:
    Dialogs& dialogs_;
    const std::function<bool()> closed_;
};

}  // namespace velmora
