#pragma once

#include "Dialogs.h"

namespace velmora::cli {

// The dialogs seam on a terminal: errors and warnings on standard error, information on
// standard output, each as the window's box shows it (its lines as lines). A question is
// answered Yes by --yes, asked on the terminal where a person sits at one, and otherwise not
// asked: the answer is No, and questionRefused() says so. The open dialog "chooses" the
// file given on the command line; nothing is ever saved.
class TerminalDialogs : public Dialogs {
  public:
    explicit TerminalDialogs(bool yes) : yes_(yes) {}

    void setFileToOpen(const QString& path) { fileToOpen_ = path; }
    // A question came with neither --yes nor a terminal.
    bool questionRefused() const { return questionRefused_; }

    void showMessage(MessageKind kind, const QString& text, const QString& title = {}) override;
    bool askYesNo(const QString& text) override;
    std::optional<QString> chooseSaveFile(const FileDialogSetup& setup) override;
    std::optional<QString> chooseOpenFile(const FileDialogSetup& setup) override;

  private:
    bool yes_;
    bool questionRefused_ = false;
    QString fileToOpen_;
};

}  // namespace velmora::cli
