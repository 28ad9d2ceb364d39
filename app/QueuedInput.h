#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace velmora {

// Input that queued up while a request blocked the UI thread. run() lets through only what
// closes the window (the close box or Alt+F4, Esc, a click or Space/Enter on the close
// button). Every other click and key is held and, unless the close has begun, goes back to
// the queue in its order, so it takes effect once the command has returned, as it would have
// without this look; after the close it is dropped: nothing queued may start a command then.
class QueuedInput : public QObject {
  public:
    // Owned by the window.
    QueuedInput(QWidget* window, QWidget* closeButton);
    ~QueuedInput() override;

    // closing: true once the window's close has begun (asked after the queue was run).
    template <typename Closing>
    void run(Closing closing) {
        if (collecting_) return;
        collect();
        release(!closing());
    }

  protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

  private:
    struct Held {
        QPointer<QObject> receiver;
        // Makes the event again when it is delivered: a pointer event shares its point with
        // the device until the next one is made, so it cannot wait in the queue made.
        std::function<QEvent*()> make;
    };
    void collect();
    void release(bool putBack);
    bool closesTheWindow(QObject* receiver, QEvent* event) const;

    QPointer<QWidget> window_;
    QPointer<QWidget> closeButton_;
    std::vector<Held> held_;
    bool collecting_ = false;
};

}  // namespace velmora
