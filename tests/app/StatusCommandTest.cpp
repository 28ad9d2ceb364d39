/*
 * Drives the Status command by mouse clicks on a real window against a loopback HTTP peer, then
 * compares the report area and the recorded message boxes with exact expected text. A click checks
 * the host, empties the report, pauses with the event loop turning, reads the host again and sends
 * a request that blocks the UI thread until it ends in a report or an error box. The tests tell
 * these stages apart by planting old text in the area, by zero-delay timers that fire inside the
 * pause, and by counting the peer's requests. Replies are queued on the peer before the click that
 * uses them. The last tests check the time separator, first through the formatting functions
 * directly and then through a click.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>

#include "ClosedPort.h"
#include "LoopbackPeer.h"
#include "ScriptedDialogs.h"
#include "uVelmora.h"

using velmora::test::LoopbackPeer;
using velmora::test::ScriptedDialogs;

namespace {

// A null QString compares equal to the empty string, so this matches the cleared area's plain
// text.
const QString kNoReport;  // an empty area

// The expected text has nine lines, because the date heading takes two. The arguments must bring
// their own five-space indent; nothing is added here, so a case can also spell out an empty value
// as five blanks.
QString report(const QString& version, const QString& status, const QString& lastSync,
               const QString& inn) {
    return QStringLiteral(" Версия ЛМ\n") + version + QStringLiteral("\n Статус\n") + status +
           QStringLiteral("\n Дата и время\n   последней синхронизации (UTC)\n") + lastSync +
           QStringLiteral("\n ИНН УОТ\n") + inn;
}

// Carries the indent that report() expects. It stands for a member that is absent or whose value
// cannot be shown, such as an object or a date out of range.
const QString kUnknown = QStringLiteral("     Unknown");

// The window is never shown here, so no start-up probe runs.
struct StatusCommandFixture : ::testing::Test {
    // The order of these three matters: the window takes the dialogs by reference and the peer's
    // address in its constructor, so both must exist before it and be destroyed after it.
    LoopbackPeer peer;
    ScriptedDialogs dialogs;
    TfmVelmora window{dialogs, peer.url()};

    // The command takes its host from this edit, so a test starts with the peer's address there
    // and overwrites it when it needs another one.
    void SetUp() override { window.edLMHost->setText(peer.url()); }
    // Returns when the whole command is over, its pause and its blocking request included, so
    // callers can check the result straight away. Anything that must happen during the command has
    // to be scheduled before this call.
    void click() { QTest::mouseClick(window.btnStatus, Qt::LeftButton); }
    QString shownReport() const { return window.RichEdit1->toPlainText(); }
};

// The body decides, not the HTTP code: a 500 that carries an object renders as a 200 does. Member
// names match by exact case, and the first of two duplicates wins.
TEST_F(StatusCommandFixture, RendersWhatTheAnswerHolds) {
    struct Case {
        const char* name;
        LoopbackPeer::Reply reply;
        QString report;
    };
    // lastSync counts milliseconds from 1970 in UTC and must be a whole number, though it may come
    // in quotes: "-1500" is 1.5 s before the epoch, hence 23:59:58.500 on 31.12.1969. 1.0 and 1e3
    // give Unknown, and so does 253402300800000, the first millisecond of year 10000. Other
    // numbers keep their spelling, so 12.50 does not become 12.5. The long value is cut so that
    // indent and text make 5 + 1019 = 1024 characters, followed by an ellipsis.
    const Case cases[] = {
        {"complete answer",
         LoopbackPeer::json200(
             R"({"version":"1.2.3","status":"ready","lastSync":1700000012345,"inn":"7700000000"})"),
         report("     1.2.3", "     ready", "     14.11.2023  22:13:32.345", "     7700000000")},
        {"500 with an object renders like 200",
         LoopbackPeer::http(500, "Internal Server Error",
                            R"({"version":"2","status":"failure","lastSync":0,"inn":"1"})"),
         report("     2", "     failure", "     01.01.1970  00:00:00.000", "     1")},
        {"none of the four members", LoopbackPeer::json200(R"({"other":1})"),
         report(kUnknown, kUnknown, kUnknown, kUnknown)},
        {"names differ in letter case",
         LoopbackPeer::json200(R"({"Version":"1","STATUS":"ready","lastsync":0,"INN":"1"})"),
         report(kUnknown, kUnknown, kUnknown, kUnknown)},
        {"null, numbers, literals and objects",
         LoopbackPeer::json200(R"({"version":null,"status":12.50,"lastSync":"-1500","inn":{}})"),
         report("     ", "     12.50", "     31.12.1969  23:59:58.500", kUnknown)},
        {"lastSync with a fraction", LoopbackPeer::json200(R"({"lastSync":1.0,"status":true})"),
         report(kUnknown, "     true", kUnknown, kUnknown)},
        {"lastSync with an exponent", LoopbackPeer::json200(R"({"lastSync":1e3})"),
         report(kUnknown, kUnknown, kUnknown, kUnknown)},
        {"lastSync beyond year 9999", LoopbackPeer::json200(R"({"lastSync":253402300800000})"),
         report(kUnknown, kUnknown, kUnknown, kUnknown)},
        {"unknown status shown unchanged, first of duplicates",
         LoopbackPeer::json200(R"({"status":"Something_Else ","status":"ready"})"),
         report(kUnknown, "     Something_Else ", kUnknown, kUnknown)},
        {"a date beyond a double's range",
         LoopbackPeer::json200(
             R"({"version":"1.2.3","status":"ready","lastSync":1e400,"inn":"7700000000"})"),
         report("     1.2.3", "     ready", kUnknown, "     7700000000")},
        {"a date of 400 digits",
         LoopbackPeer::json200(R"({"version":"1","lastSync":)" + QByteArray(400, '9') + "}"),
         report("     1", kUnknown, kUnknown, kUnknown)},
        {"numbers beyond range shown as written, also where nothing reads them",
         LoopbackPeer::json200(
             R"({"x":[1e309,{"y":-1e400}],"version":-1E+400,"status":"ready","lastSync":0,)"
             R"("inn":1e309})"),
         report("     -1E+400", "     ready", "     01.01.1970  00:00:00.000", "     1e309")},
        {"a value longer than the area can show is cut",
         LoopbackPeer::json200("{\"version\":\"" + QByteArray(100000, 'v') + "\",\"inn\":\"1\"}"),
         report(QStringLiteral("     ") + QString(1019, u'v') + QChar(0x2026), kUnknown, kUnknown,
                QStringLiteral("     1"))},
        {"Cyrillic in UTF-8",
         LoopbackPeer::http(200, "OK", QStringLiteral(R"({"version":"версия"})").toUtf8(),
                            "application/json"),
         report("     версия", kUnknown, kUnknown, kUnknown)},
        {"Cyrillic in Windows-1251",
         LoopbackPeer::http(200, "OK", "{\"version\":\"\xe2\xe5\xf0\xf1\xe8\xff\"}",
                            "application/json; charset=windows-1251"),
         report("     версия", kUnknown, kUnknown, kUnknown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window and the dialogs serve every case, so boxes from an earlier one must go before
        // the check below.
        dialogs.shown.clear();
        peer.enqueue(c.reply);
        click();
        EXPECT_TRUE(dialogs.texts().isEmpty()) << dialogs.texts().join('|').toStdString();
        EXPECT_EQ(shownReport(), c.report);
    }
}

// A valid JSON value that is no object and a text that is not valid JSON end alike: one error box
// and a cleared report.
TEST_F(StatusCommandFixture, AnswersThatAreNotAnObjectLeaveTheReportEmpty) {
    // The 200000 nested brackets must end in the same box rather than exhaust the stack.
    // QByteArrayLiteral keeps the length of the literal; a plain char pointer would end at the NUL
    // and leave a valid object. The row with a byte order mark is refused here, while the start-up
    // probe's tests expect the mark to be dropped. 1e400 is no string and so cannot be a member
    // name.
    const LoopbackPeer::Reply replies[] = {
        LoopbackPeer::http(404, "Not Found", "<html><body>404</body></html>", "text/html"),
        LoopbackPeer::http(200, "OK", ""),
        LoopbackPeer::json200("[1,2]"),
        LoopbackPeer::json200("\"ready\""),
        LoopbackPeer::json200("null"),
        LoopbackPeer::json200("{\"status\":\"ready\"} trailing"),
        LoopbackPeer::json200("\xef\xbb\xbf{\"status\":\"ready\"}"),
        LoopbackPeer::json200(QByteArray(200000, '[') + QByteArray(200000, ']')),
        // A NUL byte is no white space: what follows it is trailing garbage.
        LoopbackPeer::json200(
            QByteArrayLiteral("{\"version\":\"1\",\"status\":\"ready\"}\0 garbage ]]]{")),
        LoopbackPeer::json200(QByteArrayLiteral("{\"status\":\"ready\"}\0")),
        LoopbackPeer::json200(R"({"status":"ready",1e400:2})"),
        LoopbackPeer::json200("1e400"),
    };
    for (const auto& reply : replies) {
        // Shortened because one of the replies has a body of 400000 bytes.
        SCOPED_TRACE(reply.bytes.left(60).toStdString());
        // Without old text here, an area that was empty all along would pass the check for a
        // cleared report.
        window.RichEdit1->setPlainText(QStringLiteral("old report"));
        dialogs.shown.clear();
        peer.enqueue(reply);
        click();
        EXPECT_EQ(dialogs.texts(), QStringList{QStringLiteral("Некорректный ответ сервера")});
        // Must stop the test when there is no box, since the next line reads the first one.
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Error);
        EXPECT_EQ(shownReport(), kNoReport);
    }
}

// The host is trimmed before it is tested, so blanks, tabs and line ends count as missing. This
// check comes before the report is cleared, which is why the old text survives here but not after
// a network failure.
TEST_F(StatusCommandFixture, MissingHostKeepsThePreviousReport) {
    for (const QString& host : {QString(), QStringLiteral("   "), QStringLiteral("\t\r\n ")}) {
        window.RichEdit1->setPlainText(QStringLiteral("previous"));
        dialogs.shown.clear();
        window.edLMHost->setText(host);
        click();
        EXPECT_EQ(dialogs.texts(), QStringList{QStringLiteral("Не указан хост.   ")});
        EXPECT_EQ(shownReport(), QStringLiteral("previous"));
    }
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST_F(StatusCommandFixture, NetworkFailureShowsItsOwnText) {
    const quint16 closed = velmora::test::closedLoopbackPort();
    const QString wj(QChar(0x2060));  // keeps the address on one line
    // arg() binds to the last literal alone and replaces every %1 in it, so the first text gets
    // the port in both places. The other two addresses carry the port of the live peer: a request
    // sent in spite of the bad scheme would reach it and show in the count at the end.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("http://127.0.0.1:%1").arg(closed),
         QStringLiteral("Не удалось подключиться к ЛМ по адресу http://") + wj +
             QStringLiteral("127.0.0.1:%1. Проверьте, что ЛМ запущен и что адрес и порт указаны "
                            "верно.\r\nПодробности: Failed to connect to 127.0.0.1 port %1 "
                            "after N ms: Couldn't connect to server")
                 .arg(closed)},
        {QStringLiteral("127.0.0.1:%1").arg(peer.port()),
         QStringLiteral("В адресе ЛМ не хватает http://. Укажите адрес в виде http://адрес:порт, "
                        "например http://") +
             wj + QStringLiteral("127.0.0.1:%1.").arg(peer.port())},
        {QStringLiteral("ftp://127.0.0.1:%1").arg(peer.port()),
         QStringLiteral("Адрес ЛМ должен начинаться с http:// (или https://). Укажите адрес в "
                        "виде http://адрес:порт.\r\nПодробности: схема «ftp» не "
                        "поддерживается.")}};
    for (const auto& [host, text] : cases) {
        SCOPED_TRACE(host.toStdString());
        dialogs.shown.clear();
        window.RichEdit1->setPlainText(QStringLiteral("old"));
        window.edLMHost->setText(host);
        click();
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Error);
        // The elapsed milliseconds differ from run to run, so they become N before the comparison.
        // replace() changes the recorded box itself, which the next round clears anyway.
        EXPECT_EQ(dialogs.shown[0]
                      .text
                      .replace(QRegularExpression(QStringLiteral("after \\d+ ms")),
                               QStringLiteral("after N ms"))
                      .toStdString(),
                  text.toStdString());
        EXPECT_EQ(shownReport(), kNoReport);
    }
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST_F(StatusCommandFixture, HostIsTrimmedAndReadAgainAfterThePause) {
    LoopbackPeer other;
    other.enqueue(LoopbackPeer::json200(R"({"version":"other"})"));
    window.edLMHost->setText(QStringLiteral(" \t") + peer.url() + QStringLiteral("  "));
    // This start value tells a timer that never fired apart from one that saw an empty report.
    QString reportDuringPause = QStringLiteral("not run");
    // Runs inside the pause: the cleared report is visible, and a new host is typed.
    QTimer::singleShot(0, &window, [&] {
        reportDuringPause = shownReport();
        window.edLMHost->setText(QStringLiteral("  ") + other.url() + QStringLiteral(" "));
    });
    window.RichEdit1->setPlainText(QStringLiteral("old"));
    click();
    EXPECT_EQ(reportDuringPause, kNoReport);
    // The first host passed the check before the pause, yet it gets no request: the address typed
    // during the pause replaces it.
    EXPECT_EQ(peer.requestCount(), 0);
    ASSERT_EQ(other.requestCount(), 1);
    EXPECT_TRUE(other.requests()[0].startsWith("GET /api/v2/status HTTP/1.1\r\n"));
    EXPECT_EQ(shownReport(), report("     other", kUnknown, kUnknown, kUnknown));
}

TEST_F(StatusCommandFixture, SecondClickDuringThePauseIsIgnored) {
    // A default reply serves any number of requests, so a second click that got through would be
    // answered and counted as 2.
    peer.setDefaultReply(LoopbackPeer::json200(R"({"version":"1"})"));
    // Fires while the outer click() is still in its pause, so this click is nested in the running
    // command.
    QTimer::singleShot(0, &window, [&] { click(); });
    click();
    EXPECT_EQ(peer.requestCount(), 1);
    EXPECT_EQ(shownReport(), report("     1", kUnknown, kUnknown, kUnknown));
    // And the command works again afterwards.
    click();
    EXPECT_EQ(peer.requestCount(), 2);
}

// The request blocks the UI thread: the wait cursor is set before it and taken back after
// it, whatever the outcome. The peer's delay gives another thread time to look.
TEST_F(StatusCommandFixture, WaitCursorWhileTheRequestBlocksTheWindow) {
    // The three rows leave the command by different ways: a rendered report, an answer that is
    // refused, and a request that fails.
    const struct {
        const char* what;
        LoopbackPeer::Reply reply;
    } rows[] = {
        {"a report", LoopbackPeer::json200(R"({"version":"1"})")},
        {"not an object", LoopbackPeer::json200("[]")},
        {"a cut connection", LoopbackPeer::Reply{"", 0, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LoopbackPeer::Reply slow = row.reply;
        // Leaves room for the look from the other thread: it comes about 200 ms after the request
        // arrives, some 400 ms before the reply is due.
        slow.delayMs = 600;
        peer.enqueue(slow);
        // Stays -1 if no request was noticed in time and becomes -2 if there was no override
        // cursor, so a failure shows which of the two happened.
        std::atomic<int> seen{-1};
        std::thread watcher([&] {
            if (!peer.waitForRequests(peer.requestCount() + 1, 10000)) return;
            QThread::msleep(200);
            const QCursor* cursor = QGuiApplication::overrideCursor();
            seen = cursor ? cursor->shape() : -2;
        });
        click();
        // The thread uses locals of this round by reference and writes the result, so it must end
        // before the value is read and the round is left.
        watcher.join();
        EXPECT_EQ(seen.load(), Qt::WaitCursor);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the wait cursor stayed";
    }
}

TEST_F(StatusCommandFixture, HeadingsBlueBoldValuesInTheAreasOwnFont) {
    peer.enqueue(
        LoopbackPeer::json200(R"({"version":"1","status":"ready","lastSync":0,"inn":"2"})"));
    click();
    const QTextDocument* doc = window.RichEdit1->document();
    // The loop below indexes nine entries and reads a block for each, so any other count has to
    // stop the test.
    ASSERT_EQ(doc->blockCount(), 9);
    // One entry per line of the report. Entries 4 and 5 are both true because the date heading
    // runs over two lines, which moves its value to 6.
    const bool heading[] = {true, false, true, false, true, true, false, true, false};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const QTextBlock block = doc->findBlockByNumber(i);
        // Takes the format of the first fragment, that is, of the text at the start of the line.
        const QTextCharFormat format = block.begin().fragment().charFormat();
        if (heading[i]) {
            EXPECT_EQ(format.foreground().color(), QColor(0, 0, 255));
            EXPECT_EQ(format.fontWeight(), QFont::Bold);
            EXPECT_FALSE(format.fontItalic() || format.fontUnderline() || format.fontStrikeOut());
        } else {
            // No colour may be set at all: an explicit black would look the same on many desktops
            // but would not follow the area's own colour.
            EXPECT_FALSE(format.hasProperty(QTextFormat::ForegroundBrush));
            EXPECT_NE(format.fontWeight(), QFont::Bold);
        }
    }
    EXPECT_TRUE(window.RichEdit1->isReadOnly());
}

}  // namespace

#include "LocalModuleApi.h"

namespace {

// The colons of the time are the separator of the user's regional settings: the text
// between hours and minutes of the locale's short time format.
TEST(ReportTime, TheSeparatorIsTheOneBetweenHoursAndMinutes) {
    // The search has to start after the hour: in "'kl'. HH.mm" the first dot belongs to the quoted
    // prefix. Quotes are resolved as well, so 'h' between blanks gives " h " and a doubled quote
    // gives a single one.
    const std::pair<QString, QString> formats[] = {
        {QStringLiteral("HH:mm"), QStringLiteral(":")},        // ru_RU, and C
        {QStringLiteral("H.mm"), QStringLiteral(".")},         // fi_FI
        {QStringLiteral("h:mm AP"), QStringLiteral(":")},      // en_US
        {QStringLiteral("HH 'h' mm"), QStringLiteral(" h ")},  // fr_CA
        {QStringLiteral("'kl'. HH.mm"), QStringLiteral(".")},  // a quoted letter before the hour
        {QStringLiteral("HH''mm"), QStringLiteral("'")},       // a quote as separator
        {QStringLiteral("HHmm"), QStringLiteral(":")},         // none: the colon
        {QString(), QStringLiteral(":")},
    };
    for (const auto& [format, separator] : formats) {
        SCOPED_TRACE(format.toStdString());
        EXPECT_EQ(velmora::timeSeparatorOf(format), separator);
    }
    // The separator replaces the two colons of the time; the dots of the date and the one before
    // the milliseconds stay whatever the locale.
    EXPECT_EQ(velmora::formatLastSync(1700000012345LL, QStringLiteral(".")),
              QStringLiteral("14.11.2023  22.13.32.345"));
    // A separator may be longer than one character, and a time before the epoch must still give
    // positive parts: -1500 ms is 58.500 s past 23:59.
    EXPECT_EQ(velmora::formatLastSync(-1500, QStringLiteral(" h ")),
              QStringLiteral("31.12.1969  23 h 59 h 58.500"));
}

// The report as the Status command renders it, in the locale the test runs in: ":" for
// Russian and C, "." for Finnish (the test is run once with LC_TIME=fi_FI.UTF-8).
TEST_F(StatusCommandFixture, TheReportUsesTheUserTimeSeparator) {
    // LC_ALL comes first because it overrides LC_TIME in the locale rules of POSIX.
    const QByteArray lcTime =
        qEnvironmentVariableIsSet("LC_ALL") ? qgetenv("LC_ALL") : qgetenv("LC_TIME");
    const QString separator =
        lcTime.startsWith("fi_FI") ? QStringLiteral(".") : QStringLiteral(":");
    SCOPED_TRACE("LC_TIME=" + lcTime.toStdString());
    peer.enqueue(LoopbackPeer::json200(R"({"lastSync":1700000012345})"));
    click();
    EXPECT_TRUE(shownReport().contains(QStringLiteral("     14.11.2023  22") + separator +
                                       QStringLiteral("13") + separator +
                                       QStringLiteral("32.345\n")))
        << shownReport().toStdString();
}

}  // namespace
