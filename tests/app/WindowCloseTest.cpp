// Closing while a request blocks the window. The request blocks the UI thread, so what the
// user does meanwhile waits in the queue; here it is posted to the window before the click
// that starts the command, and reaches the window the same way once a request is over.
// (The real program under X: tests/e2e/close-e2e.sh.)
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QWindow>
#include <functional>
#include <memory>
#include <thread>

#include "ClosedPort.h"
#include "LoopbackPeer.h"
#include "ScriptedDialogs.h"
#include "WindowEdits.h"
#include "uVelmora.h"

using velmora::test::LoopbackPeer;
using velmora::test::ScriptedDialogs;

namespace {

const QByteArray kNotConfigured = R"({"version":"1","status":"not_configured","inn":"1"})";
const QByteArray kReady = R"({"version":"1","status":"ready","lastSync":0,"inn":"1"})";

// What the user does while the UI thread is blocked: events for the window, posted from
// another thread once the first request has reached the peer. Each is made as it is
// delivered, as the window system's are (a mouse event shares its point with the device
// until the next one is made).
class Input {
  public:
    // A click as the window system hands it to the window: press and release at the middle
    // of the control.
    Input& click(TfmVelmora& window, QWidget* control) {
        const QPointF at = control->mapTo(&window, control->rect().center());
        const QPointF global = window.mapToGlobal(at);
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            const Qt::MouseButtons held =
                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
            add(window, [=]() -> QEvent* {
                return new QMouseEvent(type, at, global, Qt::LeftButton, held, Qt::NoModifier);
            });
        }
        return *this;
    }
    // The close box (or Alt+F4): the window system asks the window to close.
    Input& closeBox(TfmVelmora& window) {
        add(window, []() -> QEvent* { return new QCloseEvent; });
        return *this;
    }
    // Posts the events once the peer has the first request; the peer answers it later.
    void postDuringFirstRequest(const LoopbackPeer& peer) {
        poster_ = std::thread([this, &peer] {
            if (!peer.waitForRequests(1, 10000)) return;
            for (const auto& [window, make] : events_) {
                QMetaObject::invokeMethod(
                    qApp,
                    [window = window, make = make] {
                        const std::unique_ptr<QEvent> event(make());
                        if (window) QCoreApplication::sendEvent(window, event.get());
                    },
                    Qt::QueuedConnection);
            }
        });
    }
    ~Input() {
        if (poster_.joinable()) poster_.join();
    }

  private:
    void add(TfmVelmora& window, std::function<QEvent*()> make) {
        events_.emplace_back(window.windowHandle(), std::move(make));
    }
    std::vector<std::pair<QPointer<QWindow>, std::function<QEvent*()>>> events_;
    std::thread poster_;
};

// Long enough for the events to be posted while the request waits.
constexpr int kAnswerDelayMs = 300;

LoopbackPeer::Reply late(LoopbackPeer::Reply reply) {
    reply.delayMs = kAnswerDelayMs;
    return reply;
}

// A shown window whose start-up probe is over, its settings pointing at the peer.
struct ShownWindow {
    LoopbackPeer peer;
    ScriptedDialogs dialogs;
    TfmVelmora window{dialogs, velmora::test::closedLoopbackUrl()};

    bool show() {
        window.show();
        velmora::test::setEdits(window, peer.url(), QStringLiteral("token"), QStringLiteral("user"),
                                QStringLiteral("pass"));
        return QTest::qWaitForWindowExposed(&window) &&
               QTest::qWaitFor([&] { return window.btnStatus->isEnabled(); }, 10000);
    }
};

TEST(WindowClose, ACloseQueuedDuringARequestEndsTheCommandAndShowsNothing) {
    struct Case {
        const char* name;
        QByteArray statusAnswer;
        QPushButton* TfmVelmora::*command;
        std::function<void(TfmVelmora&, Input&)> queue;
    };
    const Case cases[] = {
        // not_configured goes on to the init request at once: it must not go out.
        {"button during Init's status request", kNotConfigured, &TfmVelmora::btnInit,
         [](TfmVelmora& w, Input& in) { in.click(w, w.btnClose); }},
        {"close box during Init's status request", kNotConfigured, &TfmVelmora::btnInit,
         [](TfmVelmora& w, Input& in) { in.closeBox(w); }},
        // ready asks first: the question does not appear.
        {"button before Init's question", kReady, &TfmVelmora::btnInit,
         [](TfmVelmora& w, Input& in) { in.click(w, w.btnClose); }},
        // Clicks before and after the close: none of them starts a command or a dialog.
        {"load, close, status, init during Init", kNotConfigured, &TfmVelmora::btnInit,
         [](TfmVelmora& w, Input& in) {
             in.click(w, w.btnLoad).click(w, w.btnClose).click(w, w.btnStatus).click(w, w.btnInit);
         }},
        {"close, load, save during Status", kReady, &TfmVelmora::btnStatus,
         [](TfmVelmora& w, Input& in) {
             in.click(w, w.btnClose).click(w, w.btnLoad).click(w, w.btnSave);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShownWindow t;
        ASSERT_TRUE(t.show());
        t.peer.setDefaultReply(late(LoopbackPeer::json200(c.statusAnswer)));
        t.dialogs.answers = {true};
        Input input;
        c.queue(t.window, input);
        input.postDuringFirstRequest(t.peer);
        (t.window.*c.command)->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(t.peer.requestCount(), 1) << "the status request only";
        EXPECT_EQ(t.dialogs.texts(), QStringList());
        EXPECT_TRUE(t.dialogs.openSetups.empty());
        EXPECT_TRUE(t.dialogs.saveSetups.empty());
        EXPECT_FALSE(t.window.isVisible());
    }
}

// Without a close, what was clicked meanwhile runs once the command is over, in its order,
// as it always has.
TEST(WindowClose, OtherClicksQueuedDuringARequestRunAfterTheCommand) {
    ShownWindow t;
    ASSERT_TRUE(t.show());
    t.peer.setDefaultReply(LoopbackPeer::json200(kNotConfigured));
    t.peer.enqueue(late(LoopbackPeer::json200(kNotConfigured)));
    t.peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    Input input;
    input.click(t.window, t.window.btnLoad).postDuringFirstRequest(t.peer);
    t.dialogs.onShown = [&](const ScriptedDialogs::Shown&) {
        EXPECT_TRUE(t.dialogs.openSetups.empty()) << "the load dialog came before the box";
    };
    t.window.btnInit->click();
    EXPECT_EQ(t.peer.requestCount(), 2) << "status and init requests";
    EXPECT_EQ(t.dialogs.shown.size(), 1u);
    EXPECT_TRUE(t.dialogs.openSetups.empty()) << "not inside the command";
    QCoreApplication::processEvents();
    EXPECT_EQ(t.dialogs.openSetups.size(), 1u);
    EXPECT_TRUE(t.window.isVisible());
}

}  // namespace
