#include "uVelmora.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <limits>

#include "DefaultError.h"
#include "InitCommand.h"
#include "LabelColour.h"
#include "ReportView.h"
#include "SettingsCommands.h"
#include "SettingsGroup.h"
#include "StatusCommand.h"
#include "WindowPlacement.h"
#include "uThreads.h"

using namespace velmora;

TfmVelmora* fmVelmora = nullptr;
bool PauseEnded = false;
TAnswer Answer;

namespace {

QFont timesNewRoman(int pixelSize, bool bold = false) {
    QFont font(QStringLiteral("Times New Roman"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& text, QRect bounds) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setFont(timesNewRoman(16));
    button->setGeometry(bounds);
    // Enter clicks the focused button; no button is the window's default button.
    button->setAutoDefault(true);
    button->setDefault(false);
    return button;
}

TLabeledEdit* makeEdit(QWidget* parent, const char* name, const QString& label, QRect bounds) {
    auto* edit = new TLabeledEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setFont(timesNewRoman(16));
    edit->EditLabel()->setFont(timesNewRoman(16));
    edit->setLabelText(label);
    edit->setBounds(bounds.x(), bounds.y(), bounds.width(), bounds.height());
    edit->setContextMenuPolicy(Qt::CustomContextMenu);
    // QLineEdit would cut a long token at 32767 characters; the settings carry it whole.
    edit->setMaxLength(std::numeric_limits<int>::max());
    return edit;
}

}  // namespace

TfmVelmora::TfmVelmora(Dialogs& dialogs, const QString& defaultHost, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      dialogs_(dialogs, [this] { return closedMeanwhile(); }),
      defaultHost_(defaultHost) {
    setObjectName(QStringLiteral("fmVelmora"));
    setWindowTitle(QStringLiteral("Велмора"));
    setFixedSize(753, 431);
    QFont formFont(QStringLiteral("Segoe UI"));
    formFont.setPixelSize(12);
    setFont(formFont);
    setAutoFillBackground(true);

    // Created in the order of the design; inside GroupBox1 the Save command relies on it.
    GroupBox1 = new QGroupBox(QStringLiteral("   Настройки ЛМ     "), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setFont(timesNewRoman(16, true));
    GroupBox1->setGeometry(16, 24, 417, 305);
    GroupBox1->setFocusPolicy(Qt::NoFocus);
    // The caption's blanks place it on the frame; a screen reader gets the words alone.
    GroupBox1->setAccessibleName(GroupBox1->title().trimmed());

    edLMHost = makeEdit(GroupBox1, "edLMHost", QStringLiteral("Хост ЛМ"), {16, 56, 361, 27});
    edToken = makeEdit(GroupBox1, "edToken", QStringLiteral("ТОКЕН"), {16, 128, 361, 27});
    edToken->setEchoMode(QLineEdit::Password);
    edToken->setToolTip(QStringLiteral("Аутентификационный токен УОТ"));
    edProfile = makeEdit(GroupBox1, "edProfile", QStringLiteral("ПРОФИЛЬ"), {16, 192, 169, 27});
    edPassword = makeEdit(GroupBox1, "edPassword", QStringLiteral("ПАРОЛЬ"), {216, 192, 161, 27});
    edPassword->setEchoMode(QLineEdit::Password);
    btnSave = makeButton(GroupBox1, "btnSave", QStringLiteral("СОХРАНИТЬ"), {224, 248, 153, 33});
    btnSave->setToolTip(QStringLiteral("сохранить настройки"));
    btnLoad = makeButton(GroupBox1, "btnLoad", QStringLiteral("ЗАГРУЗИТЬ"), {24, 248, 161, 33});
    btnLoad->setToolTip(QStringLiteral("загрузить настройки"));

    btnClose = makeButton(this, "btnClose", QStringLiteral("ЗАКРЫТЬ"), {536, 376, 145, 33});
    btnInit = makeButton(this, "btnInit", QStringLiteral("ИНИЦИАЛИЗАЦИЯ"), {496, 24, 193, 33});
    btnStatus = makeButton(this, "btnStatus", QStringLiteral("СТАТУС"), {536, 80, 113, 33});

    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setGeometry(456, 152, 281, 193);
    RichEdit1->setFont(timesNewRoman(16));
    RichEdit1->setFrameShape(QFrame::NoFrame);
    RichEdit1->setReadOnly(true);
    // The area has no scroll bars: with a serif font wider than the one the layout was drawn
    // for, a bar would take the room of the last line.
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    RichEdit1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    RichEdit1->setFocusPolicy(Qt::StrongFocus);
    RichEdit1->setTabChangesFocus(true);
    RichEdit1->setAcceptRichText(false);
    // Without a name a screen reader announces the area only as "text".
    RichEdit1->setAccessibleName(QStringLiteral("Состояние ЛМ"));
    RichEdit1->viewport()->setAutoFillBackground(false);
    QPalette reportPalette = RichEdit1->palette();
    reportPalette.setColor(QPalette::Base, Qt::transparent);
    RichEdit1->setPalette(reportPalette);

    applyColours();

    NetHTTPClient1 = std::make_shared<HttpClient>();
    queuedInput_ = new QueuedInput(this, btnClose);

    setTabOrder(btnClose, edLMHost);
    setTabOrder(edLMHost, edToken);
    setTabOrder(edToken, edProfile);
    setTabOrder(edProfile, edPassword);
    setTabOrder(edPassword, btnSave);
    setTabOrder(btnSave, btnLoad);
    setTabOrder(btnLoad, btnInit);
    setTabOrder(btnInit, btnStatus);
    setTabOrder(btnStatus, RichEdit1);

    // Esc clicks the cancel button, also while the settings group is disabled.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, btnClose, &QPushButton::click);

    connect(btnClose, &QPushButton::clicked, this, &TfmVelmora::btnCloseClick);
    connect(btnStatus, &QPushButton::clicked, this, &TfmVelmora::btnStatusClick);
    connect(btnInit, &QPushButton::clicked, this, &TfmVelmora::btnInitClick);
    connect(btnSave, &QPushButton::clicked, this, &TfmVelmora::btnSaveClick);
    connect(btnLoad, &QPushButton::clicked, this, &TfmVelmora::btnLoadClick);
    connect(edLMHost, &QWidget::customContextMenuRequested, this,
            &TfmVelmora::edLMHostContextPopup);
    connect(edToken, &QWidget::customContextMenuRequested, this, &TfmVelmora::edTokenContextPopup);
    connect(edProfile, &QWidget::customContextMenuRequested, this,
            &TfmVelmora::edProfileContextPopup);
    connect(edPassword, &QWidget::customContextMenuRequested, this,
            &TfmVelmora::edPasswordContextPopup);

    fmVelmora = this;
}

TfmVelmora::~TfmVelmora() { FormDestroy(); }

void TfmVelmora::applyColours() {
    // The button-face colour; a background role would also turn the children's text to
    // ButtonText, so the colour goes into the Window role instead.
    QPalette formPalette = palette();
    formPalette.setColor(QPalette::Window, formPalette.color(QPalette::Button));
    setPalette(formPalette);
    const QColor blue = labelBlue(formPalette.color(QPalette::Window));
    for (TLabeledEdit* edit : {edLMHost, edToken, edProfile, edPassword}) {
        QLabel* caption = edit->EditLabel();
        QPalette captionPalette = caption->palette();
        captionPalette.setColor(QPalette::WindowText, blue);
        caption->setPalette(captionPalette);
    }
}

void TfmVelmora::changeEvent(QEvent* event) {
    // The desktop's theme changed (between a light and a dark one, say): the window's own
    // colour is then no longer the button face.
    if (event->type() == QEvent::PaletteChange &&
        palette().color(QPalette::Window) != palette().color(QPalette::Button))
        applyColours();
    QWidget::changeEvent(event);
}

template <typename F>
void TfmVelmora::guarded(F&& handler) {
    try {
        handler();
    } catch (...) {
        // After the close nothing is shown: the box would stand without a window.
        if (!closedMeanwhile()) showDefaultError(std::current_exception());
    }
}

void TfmVelmora::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    if (const QScreen* s = screen()) move(placedWithin(frameGeometry(), s->availableGeometry()));
    guarded([this] { FormShow(); });
}

void TfmVelmora::FormShow() {
    edLMHost->setText(defaultHost_);
    clearReport(RichEdit1);
    btnClose->setFocus();
    startStatusProbe();
}

void TfmVelmora::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TfmVelmora::FormClose() {
    // The window goes for good: a command waiting in its pause or between two requests
    // must not go on with it, and no later request goes out (the client fails every one).
    closing_ = true;
    NetHTTPClient1->cancel();
}

bool TfmVelmora::closedMeanwhile() {
    // A close pressed while a request blocked the window is still in the queue: it is found
    // there before the command shows anything or sends its next request.
    if (!closing_) queuedInput_->run([this] { return closing_; });
    return closing_;
}

// The request blocks the UI thread, so nothing is painted meanwhile: the system draws the
// override cursor, and the user sees that the program is busy rather than hung.
void TfmVelmora::showBusy(bool busy) {
    if (busy) {
        closedMeanwhile();
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QGuiApplication::restoreOverrideCursor();
        // A close pressed during the request ends the command here, before it goes on.
        closedMeanwhile();
    }
}

void TfmVelmora::FormDestroy() {
    if (fmVelmora == this) fmVelmora = nullptr;
    // A request in flight (the probe's) ends at once; its worker keeps the client alive.
    NetHTTPClient1->cancel();
}

void TfmVelmora::btnCloseClick() { close(); }

void TfmVelmora::btnStatusClick() {
    // A second click while this command waits in its pause is ignored; so is a click that
    // queued up behind the close.
    if (statusRunning_ || closing_) return;
    statusRunning_ = true;
    guarded([this] {
        runStatusCommand(
            {[this] { return edLMHost->text(); }, [this] { clearReport(RichEdit1); },
             [this](const StatusReport& report) { renderStatusReport(RichEdit1, report); },
             [this] { return pauseForPaint(); }, [this](bool busy) { showBusy(busy); }, dialogs_,
             *NetHTTPClient1});
    });
    statusRunning_ = false;
}

bool TfmVelmora::pauseForPaint() {
    auto* pause = new TThreadPause;
    pause->setFreeOnTerminate(true);
    pause->setOnTerminate([self = QPointer<TfmVelmora>(this)] {
        if (self) {
            self->ThreadPauseEnd();
        } else {
            PauseEnded = true;
        }
    });
    PauseEnded = false;
    pause->Start();
    while (!PauseEnded) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return !closing_;
}

void TfmVelmora::ThreadPauseEnd() { PauseEnded = true; }

void TfmVelmora::btnInitClick() {
    if (closing_) return;
    guarded([this] {
        runInitCommand({[this] { return edLMHost->text(); }, [this] { return edToken->text(); },
                        [this] { return edProfile->text(); }, [this] { return edPassword->text(); },
                        [this](bool busy) { showBusy(busy); }, dialogs_, *NetHTTPClient1});
    });
}

void TfmVelmora::btnSaveClick() {
    if (closing_) return;
    guarded([this] { saveSettings(groupSettings(GroupBox1), dialogs_); });
}

void TfmVelmora::btnLoadClick() {
    if (closing_) return;
    guarded([this] {
        loadSettings(dialogs_,
                     [this](const SettingValue& line) { applyGroupSetting(GroupBox1, line); });
    });
}

void TfmVelmora::customEvent(QEvent* event) {
    if (event->type() == WMStatusAnswerEvent::kType) {
        const auto& message = *static_cast<WMStatusAnswerEvent*>(event);
        guarded([&] { WMStatusAnswer(message); });
        return;
    }
    QWidget::customEvent(event);
}
