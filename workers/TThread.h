#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QThread;

namespace velmora {

// The thread facility the window's workers are built on: an overridable body, creation
// without starting, freeing on end, an end handler run on the UI thread while the worker
// waits, and a synchronous hand-off of an operation to the UI thread.
//
// It owns its QThread instead of being one, so QThread's own start() (which would skip the
// running count and the free-on-end) cannot be called on a worker.
//
// After shutdownHandOffs() (called once the window is gone) no hand-off or end handler
// runs any more and no worker waits for the UI thread: a worker that ends late just ends.
class TThread : public QObject {
    Q_OBJECT
  public:
    TThread();
    ~TThread() override;

    void setFreeOnTerminate(bool free) { freeOnTerminate_ = free; }
    void setOnTerminate(std::function<void()> handler) { onTerminate_ = std::move(handler); }
    // Starts the body on its own thread; a free-on-end worker deletes itself afterwards.
    void Start();

    // Stops all later hand-offs and releases every worker waiting for one.
    static void shutdownHandOffs();
    // Workers still running (not yet past their end handler and free).
    static int running();
    // Waits up to timeoutMs for every worker to end; true when none is left.
    static bool waitForAll(int timeoutMs);

  protected:
    virtual void Execute() = 0;
    // Runs fn on the UI thread and waits until it has run; once hand-offs are shut down,
    // fn does not run and nothing waits.
    void Synchronize(const std::function<void()>& fn);
    static void Sleep(int milliseconds);

  private:
    void runBody();

    std::unique_ptr<QThread> thread_;
    bool freeOnTerminate_ = false;
    std::function<void()> onTerminate_;
};

}  // namespace velmora
