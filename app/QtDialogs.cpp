#include "QtDialogs.h"

#include <QFileInfo>
#include <QMessageBox>

namespace velmora {

namespace {
// The messages use CR LF between lines, as the Windows box wants; a Qt label would paint
// the CR, so it gets plain line feeds.
QString boxText(const QString& text) {
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return shown;
}
}  // namespace

void QtDialogs::showMessage(MessageKind kind, const QString& text, const QString& title) {
    QMessageBox::Icon icon = QMessageBox::Critical;
    if (kind == MessageKind::Warning) icon = QMessageBox::Warning;
    if (kind == MessageKind::Information) icon = QMessageBox::Information;
    QMessageBox box(icon, title, boxText(text), QMessageBox::Ok, owner_);
    box.exec();
}

bool QtDialogs::askYesNo(const QString& text) {
    QMessageBox box(QMessageBox::Question, QString(), boxText(text),
                    QMessageBox::Yes | QMessageBox::No, owner_);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::chooseSaveFile(const FileDialogSetup& setup) {
    return runFileDialog(SaveDialog1, setup, QFileDialog::AcceptSave);
}

std::optional<QString> QtDialogs::chooseOpenFile(const FileDialogSetup& setup) {
    return runFileDialog(OpenDialog1, setup, QFileDialog::AcceptOpen);
}

std::optional<QString> QtDialogs::runFileDialog(QPointer<QFileDialog>& dialog,
                                                const FileDialogSetup& setup,
                                                QFileDialog::AcceptMode mode) {
    if (!dialog) {
        dialog = new QFileDialog(owner_);
        dialog->setAcceptMode(mode);
        // A name that does not exist passes the dialog and fails when the file is opened.
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilters(setup.filters);
    }
    dialog->setWindowTitle(setup.title);
    dialog->setDirectory(setup.initialFolder);
    if (dialog->nameFilters() != setup.filters) dialog->setNameFilters(setup.filters);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, !setup.confirmOverwrite);
    const auto applySuffix = [d = dialog.data(), setup](const QString& filter) {
        const bool first = !setup.filters.isEmpty() && filter == setup.filters.first();
        d->setDefaultSuffix(first ? setup.defaultSuffix : QString());
    };
    applySuffix(dialog->selectedNameFilter());
    QObject::disconnect(dialog, &QFileDialog::filterSelected, nullptr, nullptr);
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog, applySuffix);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    const QString chosen = dialog->selectedFiles().first();
    dialog->selectFile(QFileInfo(chosen).fileName());
    return chosen;
}

}  // namespace velmora
