#include "TThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmora {

namespace {

struct Ticket {
    std::function<void()> fn;
    bool done = false;
};

std::mutex hubLock;
std::condition_variable hubChanged;
bool handOffsShut = false;
int runningWorkers = 0;

class HandOffEvent : public QEvent {
  public:
    static QEvent::Type type() {
        static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }
    explicit HandOffEvent(std::shared_ptr<Ticket> ticket)
        : QEvent(type()), ticket_(std::move(ticket)) {}
    std::shared_ptr<Ticket> ticket_;
};

// Lives on the UI thread and runs the operations handed to it.
class HandOffReceiver : public QObject {
  public:
    bool event(QEvent* e) override {
        if (e->type() != HandOffEvent::type()) return QObject::event(e);
        auto ticket = static_cast<HandOffEvent*>(e)->ticket_;
        bool run;
        {
            std::lock_guard lock(hubLock);
            run = !handOffsShut;
        }
        if (run) {
            try {
                ticket->fn();
            } catch (...) {
                // Nothing may leave a Qt event handler, and the worker waits for this ticket
                // whatever happens. What is handed over (the probe's outcome into Answer, the
                // end handlers) shows nothing to the user, so there is nobody to tell.
            }
        }
        {
            std::lock_guard lock(hubLock);
            ticket->done = true;
        }
        hubChanged.notify_all();
        return true;
    }
};

HandOffReceiver* receiver() {
    // Created on first use by a worker's constructor, which runs on the UI thread.
    static HandOffReceiver* const r = new HandOffReceiver;
    return r;
}

}  // namespace

TThread::TThread() : thread_(QThread::create([this] { runBody(); })) { receiver(); }

// A worker is deleted on the UI thread only after its thread has finished; wait() then only
// waits out QThread's own last steps.
TThread::~TThread() { thread_->wait(); }

void TThread::Sleep(int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); }

void TThread::shutdownHandOffs() {
    {
        std::lock_guard lock(hubLock);
        handOffsShut = true;
    }
    hubChanged.notify_all();
}

int TThread::running() {
    std::lock_guard lock(hubLock);
    return runningWorkers;
}

bool TThread::waitForAll(int timeoutMs) {
    std::unique_lock lock(hubLock);
    return hubChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [] { return runningWorkers == 0; });
}

// Not a blocking queued connection: at exit the UI thread leaves its event loop for good,
// and a worker blocked in such a call would wait for ever. This hand-off can be released
// by shutdownHandOffs() instead.
void TThread::Synchronize(const std::function<void()>& fn) {
    auto ticket = std::make_shared<Ticket>();
    ticket->fn = fn;
    {
        std::lock_guard lock(hubLock);
        if (handOffsShut) return;
    }
    QCoreApplication::postEvent(receiver(), new HandOffEvent(ticket));
    std::unique_lock lock(hubLock);
    hubChanged.wait(lock, [&] { return ticket->done || handOffsShut; });
}

void TThread::runBody() {
    try {
        Execute();
    } catch (...) {
        // An exception leaving a thread would end the program. The workers show nothing (the
        // probe's failures are "no answer"), so the body just ends and the end handler runs.
    }
    if (onTerminate_) Synchronize(onTerminate_);
    {
        std::lock_guard lock(hubLock);
        --runningWorkers;
    }
    hubChanged.notify_all();
}

void TThread::Start() {
    {
        // Counted from its start: a worker created but never started waits for nobody.
        std::lock_guard lock(hubLock);
        ++runningWorkers;
    }
    // Deleted on the UI thread once the thread has finished (Qt waits out its last steps).
    if (freeOnTerminate_) connect(thread_.get(), &QThread::finished, this, &QObject::deleteLater);
    thread_->start();
}

}  // namespace velmora
