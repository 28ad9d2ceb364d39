#include "QtDialogs.h"

#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>

#include "platform/ShownTitle.h"

namespace velmora {

namespace {

// The messages use CR LF between lines, as the Windows box wants; a Qt label would paint
// the CR, so it gets plain line feeds.
QString boxText(const QString& text) {
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return shown;
}

// What a screen reader reads of a message: the blanks that pad the lines and the word
// joiners that keep an address on one line are for the eye only.
QString spokenText(const QString& text) {
    QStringList lines = boxText(text).remove(QChar(0x2060)).split(QLatin1Char('\n'));
    for (QString& line : lines) line = line.trimmed();
    return lines.join(QLatin1Char('\n')).trimmed();
}

// Hands the title to the system as it is once the window exists, just before it is mapped.
class TitleAsGiven : public QObject {
  public:
    TitleAsGiven(QWidget* window, const QString& title) : title_(title) {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) showTitleAsGiven(static_cast<QWidget*>(watched), title_);
        return false;
    }

  private:
    const QString title_;
};

int runBox(QMessageBox& box, const QString& text, const QString& title) {
    const QString spoken = spokenText(text);
    box.setAccessibleName(spoken);
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
        label->setAccessibleName(spoken);
    const TitleAsGiven keepTitle(&box, title);
    return box.exec();
}

}  // namespace

QtDialogs::QtDialogs() = default;

// The file dialogs are not destroyed: a QFileDialog writes its last folder and history to
// the user's settings when it is (QtProject: ~/.config/QtProject.conf, on Windows the
// registry), and the program keeps no state between runs. They stay, hidden and without a
// parent, until the process ends; a list that is never freed keeps them reachable.
QtDialogs::~QtDialogs() {
    static auto* const kept = new QList<QFileDialog*>;
    for (QFileDialog* dialog : {SaveDialog1.dialog, OpenDialog1.dialog}) {
        if (dialog) kept->append(dialog);
    }
}

void QtDialogs::showMessage(MessageKind kind, const QString& text, const QString& title) {
    QMessageBox::Icon icon = QMessageBox::Critical;
    if (kind == MessageKind::Warning) icon = QMessageBox::Warning;
    if (kind == MessageKind::Information) icon = QMessageBox::Information;
    QMessageBox box(icon, title, boxText(text), QMessageBox::Ok, owner_);
    runBox(box, text, title);
}

bool QtDialogs::askYesNo(const QString& text) {
    QMessageBox box(QMessageBox::Question, QString(), boxText(text),
                    QMessageBox::Yes | QMessageBox::No, owner_);
    box.setDefaultButton(QMessageBox::No);
    return runBox(box, text, QString()) == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::chooseSaveFile(const FileDialogSetup& setup) {
    return runFileDialog(SaveDialog1, setup, QFileDialog::AcceptSave);
}

std::optional<QString> QtDialogs::chooseOpenFile(const FileDialogSetup& setup) {
    return runFileDialog(OpenDialog1, setup, QFileDialog::AcceptOpen);
}

std::optional<QString> QtDialogs::runFileDialog(FileDialog& state, const FileDialogSetup& setup,
                                                QFileDialog::AcceptMode mode) {
    QFileDialog*& dialog = state.dialog;
    if (!dialog) {
        dialog = new QFileDialog;
        // Qt's own dialog on every system: the system's dialogs keep lists of the files and
        // folders last used (GTK's recent files, Windows' MRU lists and Recent folder).
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAcceptMode(mode);
        // A name that does not exist passes the dialog and fails when the file is opened.
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilters(setup.filters);
    }
    dialog->setWindowTitle(setup.title);
    if (dialog->nameFilters() != setup.filters) dialog->setNameFilters(setup.filters);
    // Until a file has been chosen in this dialog it opens in the given folder; from then
    // on it offers that file, with its whole path, in its own folder.
    if (state.chosen.isEmpty()) {
        dialog->setDirectory(setup.initialFolder);
        dialog->selectFile(QString());
    } else {
        dialog->setDirectory(QFileInfo(state.chosen).absolutePath());
        dialog->selectFile(state.chosen);
    }
    dialog->setOption(QFileDialog::DontConfirmOverwrite, !setup.confirmOverwrite);
    const auto applySuffix = [dialog, setup](const QString& filter) {
        const bool first = !setup.filters.isEmpty() && filter == setup.filters.first();
        dialog->setDefaultSuffix(first ? setup.defaultSuffix : QString());
    };
    applySuffix(dialog->selectedNameFilter());
    QObject::disconnect(dialog, &QFileDialog::filterSelected, nullptr, nullptr);
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog, applySuffix);

    // Owned by the window only while it is shown (modal over it, placed on it).
    dialog->setParent(owner_, dialog->windowFlags());
    const TitleAsGiven keepTitle(dialog, setup.title);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    dialog->setParent(nullptr, dialog->windowFlags());
    if (!accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
    state.chosen = dialog->selectedFiles().first();
    return state.chosen;
}

}  // namespace velmora
