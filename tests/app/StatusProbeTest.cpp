// The start-up status probe, driven through the real window against a loopback peer.
#include <gtest/gtest.h>

#include <QPointer>
#include <QStringEncoder>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <memory>

#include "ClosedPort.h"
#include "LoopbackPeer.h"
#include "ScriptedDialogs.h"
#include "TThread.h"
#include "uThreads.h"
#include "uVelmora.h"

using velmora::GetStatusThread;
using velmora::TThread;
using velmora::TThreadGetStatusLM;
using velmora::test::LoopbackPeer;
using velmora::test::ScriptedDialogs;

namespace {

constexpr int kGenerousMs = 20000;

const QByteArray kFullAnswer =
    R"({"version":"1.2.3","status":"ready","lastSync":1700000012345,"inn":"7700000000"})";
const QString kFullReport = QStringLiteral(
    " Версия ЛМ\n     1.2.3\n Статус ЛМ\n     ready\n Дата и время\n"
    "   последней синхронизации (UTC)\n     14.11.2023  22:13:32.345\n ИНН УОТ\n     7700000000");

LoopbackPeer::Reply hangingReply() {
    LoopbackPeer::Reply reply;
    reply.hang = true;
    return reply;
}

struct StatusProbe : ::testing::Test {
    LoopbackPeer peer;
    ScriptedDialogs dialogs;
    std::unique_ptr<TfmVelmora> window;

    // FormShow runs on the first show and starts the probe against the default host.
    void open(const QString& defaultHost) {
        window = std::make_unique<TfmVelmora>(dialogs, defaultHost);
        window->show();
    }
    void open() { open(peer.url()); }

    bool controlsEnabled() const {
        return window->GroupBox1->isEnabled() && window->btnInit->isEnabled() &&
               window->btnStatus->isEnabled();
    }
    bool controlsDisabled() const {
        return !window->GroupBox1->isEnabled() && !window->btnInit->isEnabled() &&
               !window->btnStatus->isEnabled();
    }
    // The controls come back only in WMStatusAnswer, so this waits for the whole probe.
    bool waitForProbe() {
        return QTest::qWaitFor([this] { return controlsEnabled(); }, kGenerousMs);
    }
    QString report() const { return window->RichEdit1->toPlainText(); }

    void destroyAndWaitForTheWorker() {
        window.reset();
        // No worker of this test may reach into the next one.
        EXPECT_TRUE(QTest::qWaitFor([] { return TThread::running() == 0; }, kGenerousMs));
    }
    void TearDown() override { destroyAndWaitForTheWorker(); }
};

TEST_F(StatusProbe, FullAnswerShowsTheStartupReportAndEnablesTheControls) {
    peer.enqueue(LoopbackPeer::json200(kFullAnswer));
    open();
    EXPECT_TRUE(controlsDisabled());
    EXPECT_NE(GetStatusThread, nullptr);

    ASSERT_TRUE(waitForProbe());
    EXPECT_EQ(report(), kFullReport);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(Answer.Code, 200);
    EXPECT_EQ(Answer.Description, QString::fromUtf8(kFullAnswer));
    EXPECT_EQ(GetStatusThread, nullptr);
    ASSERT_EQ(peer.requestCount(), 1);
    EXPECT_EQ(peer.normalizedRequest(0).toStdString(),
              "GET /api/v2/status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n\r\n");
    // The heading of the startup variant is blue and bold like every heading.
    QTextCursor heading(window->RichEdit1->document()->findBlockByNumber(2));
    heading.movePosition(QTextCursor::NextCharacter);
    EXPECT_EQ(heading.charFormat().foreground().color(), QColor(0, 0, 255));
    EXPECT_EQ(heading.charFormat().fontWeight(), QFont::Bold);
}

TEST_F(StatusProbe, IncompleteObjectShowsUnknownForWhatItLacks) {
    peer.enqueue(LoopbackPeer::json200(R"({"version":{"a":1},"status":"новый","extra":1})"));
    open();
    ASSERT_TRUE(waitForProbe());
    EXPECT_EQ(
        report(),
        QStringLiteral(" Версия ЛМ\n     Unknown\n Статус ЛМ\n     новый\n Дата и время\n"
                       "   последней синхронизации (UTC)\n     Unknown\n ИНН УОТ\n     Unknown"));
    EXPECT_TRUE(dialogs.shown.empty());
}

// The host trimmed as the edit holds it: blanks and control characters at both ends go.
TEST_F(StatusProbe, AsksTheTrimmedDefaultHost) {
    peer.enqueue(LoopbackPeer::json200(kFullAnswer));
    open(QStringLiteral(" \t") + peer.url() + QStringLiteral("\r\n "));
    ASSERT_TRUE(waitForProbe());
    EXPECT_EQ(report(), kFullReport);
}

TEST_F(StatusProbe, ControlsStayDisabledWhileThePeerHoldsItsAnswer) {
    LoopbackPeer::Reply slow = LoopbackPeer::json200(kFullAnswer);
    slow.delayMs = 1500;
    peer.enqueue(slow);
    open();
    ASSERT_TRUE(peer.waitForRequests(1, kGenerousMs));
    QTest::qWait(300);  // the window keeps turning its loop meanwhile
    EXPECT_TRUE(controlsDisabled());
    EXPECT_FALSE(window->edLMHost->isEnabled());
    EXPECT_TRUE(report().isEmpty());

    // Clicks on the disabled commands start nothing: the client stays the probe's alone.
    QTest::mouseClick(window->btnStatus, Qt::LeftButton);
    QTest::mouseClick(window->btnInit, Qt::LeftButton);
    EXPECT_EQ(peer.requestCount(), 1);
    EXPECT_TRUE(dialogs.shown.empty());

    ASSERT_TRUE(waitForProbe());
    EXPECT_EQ(report(), kFullReport);
    EXPECT_EQ(peer.requestCount(), 1);
}

TEST_F(StatusProbe, WindowShowsTheBusyCursorWhileTheProbeRuns) {
    const struct {
        const char* what;
        LoopbackPeer::Reply reply;
    } rows[] = {
        {"an answer", LoopbackPeer::json200(kFullAnswer)},
        {"no status object", LoopbackPeer::http(500, "Internal Server Error", "<html>")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LoopbackPeer::Reply slow = row.reply;
        slow.delayMs = 800;
        peer.enqueue(slow);
        open();
        ASSERT_TRUE(peer.waitForRequests(peer.requestCount(), kGenerousMs));
        EXPECT_EQ(window->cursor().shape(), Qt::BusyCursor);
        ASSERT_TRUE(waitForProbe());
        EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor) << "the busy cursor stayed";
        destroyAndWaitForTheWorker();
    }
}

TEST_F(StatusProbe, CloseButtonClosesTheWindowWhileTheProbeHangs) {
    peer.setDefaultReply(hangingReply());
    open();
    ASSERT_TRUE(peer.waitForRequests(1, kGenerousMs));
    QTest::qWait(100);
    ASSERT_TRUE(controlsDisabled());
    ASSERT_TRUE(window->btnClose->isEnabled());
    QTest::mouseClick(window->btnClose, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(TThread::running(), 1);  // closing did not wait for the probe
}

// Every way the probe can come back without a status object: empty report, no box,
// and the three controls usable again.
TEST_F(StatusProbe, NoStatusObjectLeavesTheReportEmpty) {
    struct Row {
        const char* name;
        std::optional<LoopbackPeer::Reply> reply;  // none: nothing listens
        qint32 code;                               // Answer.Code afterwards
        QString description;                       // Answer.Description afterwards
        bool schemeless = false;
    };
    const QByteArray cut =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: 200\r\nConnection: close\r\n\r\n{\"version\":\"1";
    const Row rows[] = {
        {"connection refused", std::nullopt, 1, {}},
        {"host without a scheme", std::nullopt, 1, {}, true},
        {"404 with HTML", LoopbackPeer::http(404, "Not Found", "<html>нет</html>", "text/html"),
         404, QStringLiteral("<html>нет</html>")},
        {"500 with a status object", LoopbackPeer::http(500, "Internal Server Error", kFullAnswer),
         500, QString::fromUtf8(kFullAnswer)},
        {"unknown charset",
         LoopbackPeer::http(200, "OK", kFullAnswer, "application/json; charset=x-no-such-set"),
         1,
         {}},
        {"body cut short", LoopbackPeer::Reply{cut}, 1, {}},
        {"not HTTP", LoopbackPeer::Reply{"SSH-2.0-nope\r\n"}, 1, {}},
        {"200, empty body", LoopbackPeer::json200(""), 200, {}},
        {"200, blanks only", LoopbackPeer::json200(" \r\n\t"), 200, QStringLiteral(" \r\n\t")},
        {"200, array", LoopbackPeer::json200(R"([{"version":"1"}])"), 200,
         QStringLiteral(R"([{"version":"1"}])")},
        {"200, string", LoopbackPeer::json200(R"("ready")"), 200, QStringLiteral(R"("ready")")},
        {"200, number", LoopbackPeer::json200("42"), 200, QStringLiteral("42")},
        {"200, true", LoopbackPeer::json200("true"), 200, QStringLiteral("true")},
        {"200, null", LoopbackPeer::json200("null"), 200, QStringLiteral("null")},
        {"200, HTML", LoopbackPeer::json200("<html>ok</html>"), 200,
         QStringLiteral("<html>ok</html>")},
        {"200, object and garbage", LoopbackPeer::json200(R"({"version":"1"} x)"), 200,
         QStringLiteral(R"({"version":"1"} x)")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer rowPeer;
        QString host = rowPeer.url();
        if (!row.reply && !row.schemeless) host = velmora::test::closedLoopbackUrl();
        if (row.schemeless) host = host.mid(QStringLiteral("http://").size());
        if (row.reply) rowPeer.enqueue(*row.reply);

        dialogs.shown.clear();
        open(host);
        ASSERT_TRUE(waitForProbe());
        EXPECT_TRUE(report().isEmpty()) << report().toStdString();
        EXPECT_TRUE(dialogs.shown.empty());
        EXPECT_EQ(Answer.Code, row.code);
        EXPECT_EQ(Answer.Description, row.description);
        if (row.schemeless) {
            EXPECT_EQ(rowPeer.requestCount(), 0);
        }
        destroyAndWaitForTheWorker();
    }
}

// The body is read in the charset its Content-Type names, else as UTF-8 without its BOM.
TEST_F(StatusProbe, BodyIsReadInItsOwnCharset) {
    const QString json =
        QStringLiteral(R"({"version":"Версия 2.0","status":"готов","lastSync":0,"inn":"ИНН-Ёё"})");
    const QString expected = QStringLiteral(
        " Версия ЛМ\n     Версия 2.0\n Статус ЛМ\n     готов\n Дата и время\n"
        "   последней синхронизации (UTC)\n     01.01.1970  00:00:00.000\n ИНН УОТ\n     ИНН-Ёё");
    // Made here rather than by Qt's codecs, which a Windows Qt (built without ICU) lacks.
    auto encoded = [&](const char* charset) {
        const bool koi8 = qstrcmp(charset, "KOI8-R") == 0;
        const QString koi8Lower = QStringLiteral("юабцдефгхийклмнопярстужвьызшэщчъ");
        QByteArray out;
        for (const QChar c : json) {
            const char16_t u = c.unicode();
            if (u < 0x80)
                out += char(u);
            else if (u == 0x401)
                out += char(koi8 ? 0xB3 : 0xA8);
            else if (u == 0x451)
                out += char(koi8 ? 0xA3 : 0xB8);
            else if (!koi8)
                out += char(0xC0 + (u - 0x410));
            else
                out += char((c.isUpper() ? 0xE0 : 0xC0) + koi8Lower.indexOf(c.toLower()));
        }
        return out;
    };
    struct Row {
        const char* name;
        QByteArray body;
        QByteArray contentType;
    };
    const Row rows[] = {
        {"koi8-r", encoded("KOI8-R"), "application/json; charset=koi8-r"},
        {"windows-1251, quoted", encoded("windows-1251"),
         "application/json;charset=\"windows-1251\""},
        {"parameter name in capitals", encoded("KOI8-R"), "application/json; CHARSET=KOI8-R"},
        {"UTF-8 without charset", json.toUtf8(), "application/json"},
        {"UTF-8 with BOM, no charset", "\xEF\xBB\xBF" + json.toUtf8(), "application/json"},
        {"UTF-8 with BOM, charset UTF-8", "\xEF\xBB\xBF" + json.toUtf8(),
         "application/json; charset=UTF-8"},
        {"no Content-Type at all", json.toUtf8(), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer rowPeer;
        rowPeer.enqueue(LoopbackPeer::http(200, "OK", row.body, row.contentType));
        open(rowPeer.url());
        ASSERT_TRUE(waitForProbe());
        EXPECT_EQ(report(), expected);
        EXPECT_TRUE(dialogs.shown.empty());
        destroyAndWaitForTheWorker();
    }
}

// The window goes while the peer holds the connection and never answers: the request is
// cancelled, the worker ends and frees itself (and with it the last share of the client),
// nothing is posted to the destroyed window.
TEST_F(StatusProbe, DestroyingTheWindowEndsAHangingProbe) {
    peer.setDefaultReply(hangingReply());
    open();
    ASSERT_TRUE(peer.waitForRequests(1, kGenerousMs));
    ASSERT_EQ(TThread::running(), 1);
    const QPointer<TThreadGetStatusLM> worker = GetStatusThread;
    ASSERT_FALSE(worker.isNull());
    const std::weak_ptr<velmora::HttpClient> client = window->NetHTTPClient1;

    window.reset();
    EXPECT_EQ(fmVelmora, nullptr);
    // The worker cannot have been freed yet (that needs this thread), so its share of the
    // client must still hold it, whatever the request is doing.
    EXPECT_FALSE(client.expired());
    EXPECT_TRUE(QTest::qWaitFor([] { return TThread::running() == 0; }, 1000));
    EXPECT_EQ(GetStatusThread, nullptr);
    EXPECT_EQ(Answer.Code, 1);  // published into Answer, and only there
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, kGenerousMs));
    EXPECT_TRUE(client.expired());
    QTest::qWait(100);  // any stray posted event would be delivered now
    EXPECT_TRUE(dialogs.shown.empty());
}

// The answer may arrive just as the window goes: whatever of the hand-over is still
// pending finds no window and does nothing.
TEST_F(StatusProbe, DestroyingTheWindowRightAfterTheAnswerIsHarmless) {
    peer.enqueue(LoopbackPeer::json200(kFullAnswer));
    open();
    ASSERT_TRUE(peer.waitForRequests(1, kGenerousMs));
    // Give the worker time to read the answer and queue its hand-off without running it.
    QThread::msleep(200);
    window.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return TThread::running() == 0; }, kGenerousMs));
    EXPECT_EQ(GetStatusThread, nullptr);
    QTest::qWait(100);
    EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace
