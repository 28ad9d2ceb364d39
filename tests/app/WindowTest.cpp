/*
 * Checks the program's window by building a real TfmVelmora on scripted dialogs and a closed
 * loopback address, sending it keys, clicks and events, and reading its widgets back. Tests that
 * use the fixture get a window of their own that is not yet shown; those that need the controls
 * free show it and wait for the start-up probe first. Other tests exercise the default error
 * display, the masking of accessibility events, colours under changing themes and the placement
 * arithmetic. Some of them replace state shared by the whole process, namely the application
 * palette, the accessibility handler and the error dialogs, so the order in which they set and
 * restore it matters to the tests that follow.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

#include "ClosedPort.h"
#include "ScriptedDialogs.h"
#include "uVelmora.h"

using velmora::test::ScriptedDialogs;

namespace {

// GoogleTest makes a new fixture for each test, so no text, focus or visibility carries over from
// one to the next.
struct WindowFixture : ::testing::Test {
    ScriptedDialogs dialogs;
    // Nothing listens there: a probe, once there, fails at once.
    const QString defaultHost = velmora::test::closedLoopbackUrl();
    // Built from the two members above, so it must stay below them: members are initialised in the
    // order of declaration and destroyed in reverse.
    TfmVelmora window{dialogs, defaultHost};
};

TEST_F(WindowFixture, ControlsHaveTheirNamesTextsAndPlaces) {
    struct Row {
        const char* name;
        QString text;
        QRect bounds;
    };
    const Row rows[] = {
        {"GroupBox1", QStringLiteral("   Настройки ЛМ     "), {16, 24, 417, 305}},
        {"edLMHost", {}, {16, 56, 361, 27}},
        {"edToken", {}, {16, 128, 361, 27}},
        {"edProfile", {}, {16, 192, 169, 27}},
        {"edPassword", {}, {216, 192, 161, 27}},
        {"btnSave", QStringLiteral("СОХРАНИТЬ"), {224, 248, 153, 33}},
        {"btnLoad", QStringLiteral("ЗАГРУЗИТЬ"), {24, 248, 161, 33}},
        {"btnClose", QStringLiteral("ЗАКРЫТЬ"), {536, 376, 145, 33}},
        {"btnInit", QStringLiteral("ИНИЦИАЛИЗАЦИЯ"), {496, 24, 193, 33}},
        {"btnStatus", QStringLiteral("СТАТУС"), {536, 80, 113, 33}},
        {"RichEdit1", {}, {456, 152, 281, 193}},
    };
    // The search by object name is recursive, so it also finds controls inside the group box.
    // Bounds are relative to each control's own parent, not to the window.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* w = window.findChild<QWidget*>(QLatin1String(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), row.bounds);
        // Text is compared only for buttons and the group box; the empty text in the rows of the
        // edits and the report is not checked.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(b->text(), row.text);
        }
        if (auto* g = qobject_cast<QGroupBox*>(w)) {
            EXPECT_EQ(g->title(), row.text);
        }
    }
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Велмора"));
    EXPECT_EQ(window.size(), QSize(753, 431));
    // Equal minimum and maximum sizes are what keep the user from resizing the window, which the
    // fixed bounds above rely on.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
}

}  // namespace

namespace {
TEST_F(WindowFixture, LabelsAreBlueAboveTheirEdits) {
    for (TLabeledEdit* edit :
         {window.edLMHost, window.edToken, window.edProfile, window.edPassword}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        QLabel* label = edit->EditLabel();
        // The label is a child of the group box and not of the edit, so its coordinates can be
        // compared directly with the edit's.
        EXPECT_EQ(label->parentWidget(), window.GroupBox1);
        // Qt also uses the buddy link to name an edit by its label for screen readers.
        EXPECT_EQ(label->buddy(), edit);
        EXPECT_EQ(label->x(), edit->x());
        // QRect::bottom() is the last row inside the rectangle, so adding 1 gives the first row
        // below it and 3 is the gap. For edLMHost at y 56 the label must end at row 52.
        EXPECT_EQ(label->geometry().bottom() + 1 + 3, edit->y());
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        EXPECT_FALSE(label->font().bold());
    }
}
}  // namespace

namespace {
// The palette alone proves little: a background role inherited from the window once made
// the labels paint in the button-text colour.
TEST_F(WindowFixture, LabelsPaintInBlue) {
    window.show();
    // The label's geometry is in the group box's coordinates, so grabbing the group box lets the
    // same numbers index the image.
    QImage image = window.GroupBox1->grab().toImage();
    const QRect label = window.edLMHost->EditLabel()->geometry();
    int bluePixels = 0;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A tolerance is used because smoothed glyph edges blend with the background. Pure
            // blue counts; black fails on its blue part and white on its red. More than 20 hits
            // are asked for, so a few stray pixels do not pass.
            if (c.blue() > 150 && c.red() < 100 && c.green() < 100) ++bluePixels;
        }
    EXPECT_GT(bluePixels, 20);
}
}  // namespace

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>

#include "DefaultError.h"

namespace {

// Waits until the start-up probe (which fails at once on port 9) has handed back the controls.
void waitUntilReady(TfmVelmora& window) {
    // An enabled btnStatus is taken as the sign that the probe is over. qWaitFor keeps the event
    // loop running between checks, so the probe's result can be delivered. The helper returns void
    // because the ASSERT macros require it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.btnStatus->isEnabled(); }, 10000));
}

TEST_F(WindowFixture, ShowPutsTheDefaultHostClearsTheReportAndFocusesClose) {
    // Both fields get values that differ from the expected ones, so the checks below can only pass
    // if showing the window resets them.
    window.edLMHost->setText(QStringLiteral("http://elsewhere:1"));
    window.RichEdit1->setPlainText(QStringLiteral("stale"));
    window.show();
    // Read before the test runs the event loop, so the reset has to happen within show() and not
    // in some later queued step.
    EXPECT_EQ(window.edLMHost->text(), defaultHost);
    EXPECT_TRUE(window.RichEdit1->toPlainText().isEmpty());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(QApplication::focusWidget(), window.btnClose);
    waitUntilReady(window);
}

TEST_F(WindowFixture, ClosesByEscEnterSpaceAndTheButton) {
    // Each entry closes the window it is given in one way; the loop below gives every one a new
    // window, since a closed one cannot serve for the next.
    const std::function<void(TfmVelmora&)> ways[] = {
        [](TfmVelmora& w) { QTest::keyClick(&w, Qt::Key_Escape); },
        [](TfmVelmora& w) { QTest::keyClick(w.btnClose, Qt::Key_Return); },
        [](TfmVelmora& w) { QTest::keyClick(w.btnClose, Qt::Key_Space); },
        [](TfmVelmora& w) { QTest::mouseClick(w.btnClose, Qt::LeftButton); },
        // Esc from inside an edit reaches the window too.
        [](TfmVelmora& w) { QTest::keyClick(w.edToken, Qt::Key_Escape); },
    };
    int i = 0;
    for (const auto& close : ways) {
        // The trace is the index in the list: 0 is Esc sent to the window, 4 is Esc sent to the
        // token edit.
        SCOPED_TRACE(i++);
        ScriptedDialogs d;
        TfmVelmora w(d, defaultHost);
        w.show();
        // The window must be active before keys are sent, and the probe over, so that each way is
        // tried on a window at rest.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        waitUntilReady(w);
        close(w);
        EXPECT_FALSE(w.isVisible());
    }
}

TEST_F(WindowFixture, EscClosesWhileTheSettingsGroupIsDisabled) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    waitUntilReady(window);
    // Disabling a group box disables its children too, so the edits, Save and Load go with it.
    // With both request buttons off as well, Esc must work without any of them.
    window.GroupBox1->setEnabled(false);
    window.btnStatus->setEnabled(false);
    window.btnInit->setEnabled(false);
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(WindowFixture, EditsOpenNoContextMenu) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (TLabeledEdit* edit :
         {window.edLMHost, window.edToken, window.edProfile, window.edPassword}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        // Both triggers are tried, the mouse button and the keyboard's menu key, because Qt
        // delivers them as the same event with a different reason.
        for (auto reason : {QContextMenuEvent::Mouse, QContextMenuEvent::Keyboard}) {
            QContextMenuEvent event(reason, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(edit, &event);
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            // The popup check sees only a menu that is open; this one also catches a menu that was
            // created under the window but not displayed.
            EXPECT_TRUE(window.findChildren<QMenu*>().isEmpty());
        }
    }
}

TEST_F(WindowFixture, SecretsAreMaskedButReadInTheClear) {
    // Keys are sent straight to the widget, so the window need not be shown or hold the focus.
    QTest::keyClicks(window.edToken, QStringLiteral("tok"));
    QTest::keyClicks(window.edPassword, QStringLiteral("pw"));
    EXPECT_EQ(window.edToken->text(), QStringLiteral("tok"));
    EXPECT_EQ(window.edPassword->text(), QStringLiteral("pw"));
    EXPECT_FALSE(window.edToken->displayText().contains(QStringLiteral("tok")));
    // One mask character stands for each typed one: "tok" displays as three. The token's masking
    // is checked through what it displays, the password's through its echo mode.
    EXPECT_EQ(window.edToken->displayText().size(), 3);
    EXPECT_EQ(window.edPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.edLMHost->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(window.edProfile->echoMode(), QLineEdit::Normal);
}

TEST_F(WindowFixture, TabOrderRunsThroughTheWindow) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Tab skips disabled controls, so the walk would take another path if it began before the
    // probe had released them.
    waitUntilReady(window);
    // The list starts and ends with btnClose to prove that the order is a closed ring: 11 entries
    // mean 10 presses of Tab.
    const QWidget* order[] = {window.btnClose,   window.edLMHost,  window.edToken, window.edProfile,
                              window.edPassword, window.btnSave,   window.btnLoad, window.btnInit,
                              window.btnStatus,  window.RichEdit1, window.btnClose};
    window.btnClose->setFocus();
    // Stops one short of the end, so the last entry is reached but Tab is not pressed on it; the
    // check after the loop covers it. The report must pass Tab on rather than take it as input.
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        SCOPED_TRACE(order[i]->objectName().toStdString());
        EXPECT_EQ(QApplication::focusWidget(), order[i]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(QApplication::focusWidget(), window.btnClose);
}

TEST_F(WindowFixture, ReportCanBeSelectedButNotEdited) {
    window.RichEdit1->setPlainText(QStringLiteral("report"));
    // The keys go directly to the report, so unchanged text shows that the widget itself refuses
    // typing and deletion, whatever has the focus.
    QTest::keyClicks(window.RichEdit1, QStringLiteral("typed"));
    QTest::keyClick(window.RichEdit1, Qt::Key_Backspace);
    EXPECT_EQ(window.RichEdit1->toPlainText(), QStringLiteral("report"));
    window.RichEdit1->selectAll();
    EXPECT_EQ(window.RichEdit1->textCursor().selectedText(), QStringLiteral("report"));
    EXPECT_TRUE(window.RichEdit1->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

TEST_F(WindowFixture, OnlyThreeControlsShowHints) {
    EXPECT_EQ(window.edToken->toolTip(), QStringLiteral("Аутентификационный токен УОТ"));
    EXPECT_EQ(window.btnSave->toolTip(), QStringLiteral("сохранить настройки"));
    EXPECT_EQ(window.btnLoad->toolTip(), QStringLiteral("загрузить настройки"));
    // The casts give the braced list one element type, which a range-for over controls of
    // different classes needs. A new control without a hint should be added here, as the list is
    // written by hand.
    for (QWidget* w :
         {static_cast<QWidget*>(window.edLMHost), static_cast<QWidget*>(window.edProfile),
          static_cast<QWidget*>(window.edPassword), static_cast<QWidget*>(window.btnClose),
          static_cast<QWidget*>(window.btnInit), static_cast<QWidget*>(window.btnStatus),
          static_cast<QWidget*>(window.RichEdit1), static_cast<QWidget*>(window.GroupBox1)})
        EXPECT_TRUE(w->toolTip().isEmpty()) << w->objectName().toStdString();
}

TEST_F(WindowFixture, CloseBoxOnlyAndNoDefaultButton) {
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    // With no default button, Enter pressed elsewhere in the window cannot set off a command by
    // that route.
    for (QPushButton* b : window.findChildren<QPushButton*>()) EXPECT_FALSE(b->isDefault());
    // The window has not been shown here, so the global pointer must already be set by its
    // construction.
    EXPECT_EQ(fmVelmora, &window);
}

// What a screen reader is told: the report area by its name, the window as a window, and
// the application by the product's name; every other control keeps Qt's own.
TEST_F(WindowFixture, ReportAreaHasNoScrollBars) {
    // The policy is checked rather than visible bars, so the result does not depend on how long
    // the report is.
    EXPECT_EQ(window.RichEdit1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(window.RichEdit1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(WindowFixture, ScreenReadersHearTheNames) {
    const auto name = [](QObject* o) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
        // An object without an accessible interface gives a null pointer; the marker turns that
        // into a readable mismatch instead of a crash.
        return a ? a->text(QAccessible::Name) : QStringLiteral("<none>");
    };
    EXPECT_EQ(name(window.RichEdit1), QStringLiteral("Состояние ЛМ"));
    EXPECT_EQ(name(window.GroupBox1), QStringLiteral("Настройки ЛМ")) << "without its padding";
    // The visible title must keep its spaces while the spoken name loses them, so trimming the
    // title itself would fail here.
    EXPECT_EQ(window.GroupBox1->title(), QStringLiteral("   Настройки ЛМ     "));
    EXPECT_EQ(name(&window), QStringLiteral("Велмора"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&window)->role(), QAccessible::Window);
    EXPECT_EQ(name(qApp), QStringLiteral("Велмора"));
    EXPECT_EQ(name(window.btnStatus), QStringLiteral("СТАТУС"));
    EXPECT_EQ(name(window.edToken), QStringLiteral("ТОКЕН")) << "an edit is named by its label";
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.btnStatus)->role(), QAccessible::Button);
}

// The inner block destroys the window while the dialogs it was given still exist; the global must
// then be null rather than point at a destroyed object.
TEST(GlobalWindowReference, ClearedWhenTheWindowGoes) {
    ScriptedDialogs dialogs;
    {
        TfmVelmora window(dialogs, velmora::test::closedLoopbackUrl());
        EXPECT_EQ(fmVelmora, &window);
    }
    EXPECT_EQ(fmVelmora, nullptr);
}

// The rule compares the last character's code with that of the full stop, 0x2E. Slash (0x2F),
// question mark (0x3F) and letters lie above it and gain a stop; space (0x20), exclamation mark
// (0x21) and comma (0x2C) lie below and do not. Text already ending in a stop, and empty text,
// stay as they are.
TEST(DefaultErrorDisplay, AppendsAFullStopAfterCharactersAboveIt) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Ошибка записи"), QStringLiteral("Ошибка записи.")},
        {QStringLiteral("done."), QStringLiteral("done.")},
        {QStringLiteral("what?"), QStringLiteral("what?.")},
        {QStringLiteral("wow!"), QStringLiteral("wow!")},
        {QStringLiteral("a,"), QStringLiteral("a,")},
        {QStringLiteral("path/"), QStringLiteral("path/.")},
        {QStringLiteral("trailing "), QStringLiteral("trailing ")},
        {QString(), QString()},
    };
    for (const auto& [message, shown] : cases) EXPECT_EQ(velmora::defaultErrorText(message), shown);
}

// An exception that leaves any event handler is shown, and the program goes on.
TEST(DefaultErrorDisplay, CatchesWhatLeavesAHandler) {
    struct Throwing : QObject {
        bool event(QEvent* e) override {
            if (e->type() == QEvent::User) throw std::runtime_error("Сбой обработчика");
            return QObject::event(e);
        }
    } receiver;
    ScriptedDialogs dialogs;
    // The display takes a pointer to a local object, so it must be reset before this test returns.
    velmora::setDefaultErrorDialogs(&dialogs);
    QEvent event(QEvent::User);
    // The handler is reached in two ways, by a direct send and by a posted event delivered from
    // the event loop. Each throws once, which makes the two dialogs counted below.
    QApplication::sendEvent(&receiver, &event);
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    // Reset before the assertion below, which may leave the function early and would otherwise
    // leave a pointer to the destroyed dialogs behind.
    velmora::setDefaultErrorDialogs(nullptr);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    for (const auto& shown : dialogs.shown) {
        EXPECT_EQ(shown.kind, ScriptedDialogs::Shown::Error);
        // The added full stop shows that the exception's message passes through the same rule as
        // defaultErrorText.
        EXPECT_EQ(shown.text, QStringLiteral("Сбой обработчика."));
        EXPECT_EQ(shown.title, QCoreApplication::applicationName());
    }
}

}  // namespace

#include "Accessibility.h"

namespace {

// What the window's edits announce of a change, as the accessibility bridge gets it.
struct Announced {
    // The widget that the event was about; the test compares it to be sure that masking keeps the
    // source of the announcement.
    QObject* object;
    QString removed;
    QString inserted;
};
// An accessibility update handler is a plain function pointer and cannot carry context, so the
// recorder finds its list through this global. Null means that nothing is being recorded.
std::vector<Announced>* announced = nullptr;

void recordAnnouncement(QAccessibleEvent* event) {
    if (!announced) return;
    switch (event->type()) {
        case QAccessible::TextInserted:
            announced->push_back({event->object(),
                                  {},
                                  static_cast<QAccessibleTextInsertEvent*>(event)->textInserted()});
            break;
        case QAccessible::TextRemoved:
            announced->push_back({event->object(),
                                  static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved(),
                                  {}});
            break;
        // An update carries the old and the new text together, so both have to be masked; the
        // other kinds fill just one side of the record.
        case QAccessible::TextUpdated: {
            const auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
            announced->push_back({event->object(), e->textRemoved(), e->textInserted()});
            break;
        }
        // The new value is stored as inserted text, so the test can judge all four kinds by
        // joining removed and inserted.
        case QAccessible::ValueChanged:
            announced->push_back(
                {event->object(),
                 {},
                 static_cast<QAccessibleValueChangeEvent*>(event)->value().toString()});
            break;
        default:
            break;
    }
}

// The masked edits announce one mask character per character, whichever change their text
// went through; the other edits their text, as before. (Qt hands these events on only while
// a screen reader's bridge is active, which the offscreen platform has not: the events are
// given to the installed handler as Qt would. The bridge itself: tests/e2e/a11y-secrets.py.)
TEST_F(WindowFixture, MaskedEditsNeverAnnounceTheirText) {
    std::vector<Announced> heard;
    announced = &heard;
    // The recorder stands where the platform's bridge would; the masking goes in front of it.
    const QAccessible::UpdateHandler before =
        QAccessible::installUpdateHandler(&recordAnnouncement);
    velmora::installSecretMasking();
    // Qt offers no call that only reads the current handler, but installing one returns the one
    // before it. So null is installed for a moment to learn the handler, which the next line puts
    // back.
    const QAccessible::UpdateHandler handler = QAccessible::installUpdateHandler(nullptr);
    QAccessible::installUpdateHandler(handler);

    const QString secret = QStringLiteral("sEcr3t");
    struct Change {
        const char* name;  // what the user did
        std::function<void(QObject*, const QString&, QAccessible::UpdateHandler)> send;
        // The number of characters expected over both sides of the record, the same for masked and
        // plain edits.
        qsizetype announcedLength;
    };
    const Change changes[] = {
        {"typed a character",
         [](QObject* o, const QString& s, QAccessible::UpdateHandler h) {
             QAccessibleTextInsertEvent e(o, 3, s.left(1));
             h(&e);
         },
         1},
        {"deleted a character",
         [](QObject* o, const QString& s, QAccessible::UpdateHandler h) {
             QAccessibleTextRemoveEvent e(o, 3, s.left(1));
             h(&e);
         },
         1},
        {"loaded, pasted over or cleared",
         [](QObject* o, const QString& s, QAccessible::UpdateHandler h) {
             // The old text has 6 characters and the new one, the secret twice, has 12, so 18 are
             // expected in all.
             QAccessibleTextUpdateEvent e(o, 0, s, s + s);
             h(&e);
         },
         3 * 6},
        {"value changed",
         [](QObject* o, const QString& s, QAccessible::UpdateHandler h) {
             QAccessibleValueChangeEvent e(o, s);
             h(&e);
         },
         6},
    };
    // The mask character depends on the widget style, so it is asked from the style instead of
    // being written into the test.
    const QChar mask(window.edToken->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                        nullptr, window.edToken));
    for (const Change& change : changes) {
        // The profile edit is the counter-check: its text must come through, so a handler that
        // masked everything would fail.
        for (QLineEdit* edit :
             {static_cast<QLineEdit*>(window.edToken), static_cast<QLineEdit*>(window.edPassword),
              static_cast<QLineEdit*>(window.edProfile)}) {
            SCOPED_TRACE(std::string(change.name) + " in " + edit->objectName().toStdString());
            heard.clear();
            change.send(edit, secret, handler);
            ASSERT_EQ(heard.size(), 1u);
            const QString said = heard[0].removed + heard[0].inserted;
            EXPECT_EQ(heard[0].object, edit);
            EXPECT_EQ(said.size(), change.announcedLength);
            // Each change's text begins with the secret's first character, so one prefix check
            // serves all of them in a plain edit. In a masked edit the whole string must consist
            // of mask characters.
            if (edit->echoMode() == QLineEdit::Normal)
                EXPECT_TRUE(said.startsWith(secret.left(1)));
            else
                EXPECT_EQ(said, QString(change.announcedLength, mask));
        }
    }
    // Putting the earlier handler back takes both the recorder and the masking out of use. The
    // global is cleared as well, since the list it points to ends with this test.
    QAccessible::installUpdateHandler(before);
    announced = nullptr;
}

}  // namespace

#include <QTextCursor>
#include <cmath>

#include "ReportView.h"

namespace {

// WCAG 2: relative luminance of sRGB and the contrast ratio of two colours.
double relativeLuminance(const QColor& c) {
    // Undoes the sRGB encoding of one channel in the range 0 to 1: a straight line near black, a
    // power curve above it.
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so black gives 0 and white gives 1. Pure blue gives only 0.0722.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The lighter colour is always put on top, so the order of the arguments does not matter. Equal
// colours give 1, and white on black gives 1.05 / 0.05 = 21.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A desktop theme's palette: the dark one of the report (#424245), a lighter dark one, and
// the light one of the tests' platform.
QPalette themed(const QColor& face, const QColor& text) {
    // Starts from the current application palette, so roles not set below keep their values.
    // setColor without a group changes the active, inactive and disabled colours alike.
    QPalette palette = QApplication::palette();
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Button, QPalette::Base})
        palette.setColor(role, face);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        palette.setColor(role, text);
    return palette;
}

// The blue of the labels and the report's headings: pure blue on a light window, and on a
// dark one a blue light enough to read (4.5:1), also when the theme changes while it runs.
TEST(DarkDesktop, LabelsAndHeadingsStayReadable) {
    // Kept before the first change: it is both the light case and what is restored at the end.
    const QPalette light = QApplication::palette();
    struct Theme {
        const char* name;
        QPalette palette;
        bool dark;
    };
    const Theme themes[] = {
        {"dark #424245", themed(QColor(0x42, 0x42, 0x45), QColor(0xee, 0xee, 0xee)), true},
        {"black", themed(Qt::black, Qt::white), true},
        {"dark grey #5a5a5a", themed(QColor(0x5a, 0x5a, 0x5a), Qt::white), true},
        {"light", light, false},
    };
    velmora::test::ScriptedDialogs dialogs;
    // Made under the original palette and kept through all themes, so it has to follow each change
    // while it exists. The light theme comes last, so it must also find its way back from dark.
    TfmVelmora switching(dialogs, velmora::test::closedLoopbackUrl());
    for (const Theme& theme : themes) {
        SCOPED_TRACE(theme.name);
        QApplication::setPalette(theme.palette);
        // Lets queued work that follows the palette change run before any colour is read.
        QCoreApplication::processEvents();
        TfmVelmora fresh(dialogs, velmora::test::closedLoopbackUrl());
        for (TfmVelmora* window : {&fresh, &switching}) {
            SCOPED_TRACE(window == &fresh ? "made in the theme" : "switched to it");
            const QColor background = window->palette().color(QPalette::Window);
            EXPECT_EQ(background, theme.palette.color(QPalette::Button));
            // The switching window is used again for each theme, so the old report is cleared and
            // a heading is written under the new palette.
            velmora::clearReport(window->RichEdit1);
            velmora::renderStatusReport(window->RichEdit1,
                                        {{{{QStringLiteral(" Версия ЛМ")}, QStringLiteral("1")}}});
            QTextCursor cursor(window->RichEdit1->document());
            // At a cursor without a selection, charFormat() describes the character before it. One
            // step forward therefore reads the format of the heading's first character.
            cursor.movePosition(QTextCursor::NextCharacter);
            const QColor heading = cursor.charFormat().foreground().color();
            for (TLabeledEdit* edit : {window->edLMHost, window->edToken}) {
                const QColor label = edit->EditLabel()->palette().color(QPalette::WindowText);
                EXPECT_EQ(label, heading);
                if (theme.dark) {
                    // Pure blue would fail here: on black its ratio is (0.0722 + 0.05) / 0.05,
                    // about 2.4. To reach 4.5 on black the label needs a luminance of at least
                    // 0.175.
                    EXPECT_GE(contrastRatio(label, background), 4.5) << label.name().toStdString();
                    EXPECT_GT(label.blue(), label.red()) << "still a blue";
                } else {
                    EXPECT_EQ(label, QColor(0, 0, 255));
                }
            }
        }
    }
    // The palette belongs to the whole application, so tests that run later would otherwise
    // inherit the last one set here.
    QApplication::setPalette(light);
}

}  // namespace

#include "WindowPlacement.h"

namespace {

// Centred, but never with the frame outside the screen's available area: 753 x 431 at 96 dpi
// is 1130 x 647 at 144 dpi, wider than a 1024 x 768 screen.
TEST(WindowPlacement, CentredAndNeverOutsideTheAvailableArea) {
    struct Row {
        const char* name;
        QSize frame;
        QRect available;
        QPoint topLeft;
    };
    // Half the spare room goes on each side, rounded down: (1024 - 753) / 2 gives 135 and (768 -
    // 431) / 2 gives 168. An area that does not start at 0 adds its origin, as in 1920 + 263 =
    // 2183. A frame of 1130 would be centred at -53 and is held at 0, while its height is still
    // centred at 60.
    const Row rows[] = {
        {"fits: centred", {753, 431}, {0, 0, 1024, 768}, {135, 168}},
        {"fits beside a task bar on the left", {753, 431}, {60, 0, 964, 768}, {165, 168}},
        {"a second screen to the right", {753, 431}, {1920, 0, 1280, 1024}, {2183, 296}},
        {"large fonts: wider than the screen", {1130, 647}, {0, 0, 1024, 768}, {0, 60}},
        {"taller than the area under a top panel", {700, 800}, {0, 30, 1024, 738}, {162, 30}},
        {"larger both ways", {1130, 900}, {0, 0, 1024, 768}, {0, 0}},
        {"exactly the area", {1024, 768}, {0, 0, 1024, 768}, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The frame starts far off the screen to show that the result depends on its size and the
        // area, not on where it was.
        const QPoint placed = velmora::placedWithin(QRect({-500, -500}, row.frame), row.available);
        EXPECT_EQ(placed, row.topLeft);
        const QRect frame(placed, row.frame);
        // The top left corner must be inside even when the frame is too large, so any excess runs
        // off to the right or the bottom. Those two edges are checked only where the frame fits in
        // that direction.
        EXPECT_TRUE(row.available.contains(frame.topLeft()));
        if (row.frame.width() <= row.available.width()) {
            EXPECT_LE(frame.right(), row.available.right());
        }
        if (row.frame.height() <= row.available.height()) {
            EXPECT_LE(frame.bottom(), row.available.bottom());
        }
    }
}

}  // namespace
