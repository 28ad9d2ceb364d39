#pragma once

#include <QFileDialog>
#include <QPointer>

#include "Dialogs.h"

namespace velmora {

// The real dialogs: QMessageBox with an empty title, owned by the main window, and the
// window's two file dialogs (SaveDialog1, OpenDialog1), which remember the file and filter
// last chosen for the rest of the run.
class QtDialogs : public Dialogs {
  public:
    void setOwner(QWidget* owner) { owner_ = owner; }

    void showMessage(MessageKind kind, const QString& text, const QString& title) override;
    bool askYesNo(const QString& text) override;
    std::optional<QString> chooseSaveFile(const FileDialogSetup& setup) override;
    std::optional<QString> chooseOpenFile(const FileDialogSetup& setup) override;

  private:
    std::optional<QString> runFileDialog(QPointer<QFileDialog>& dialog,
                                         const FileDialogSetup& setup,
                                         QFileDialog::AcceptMode mode);
    QPointer<QWidget> owner_;
    QPointer<QFileDialog> SaveDialog1;
    QPointer<QFileDialog> OpenDialog1;
};

}  // namespace velmora
