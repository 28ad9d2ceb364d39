#include "QueuedInput.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <memory>

namespace velmora {

namespace {

// What can start a command or type into an edit. Everything else (paint, moves, timers)
// runs at once.
bool heldKind(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            return true;
        default:
            return false;
    }
}

// How a held event is made again on delivery; nothing for touch and tablet events, which
// are dropped (a desktop tool's window gets them as mouse events too).
std::function<QEvent*()> remake(const QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            const auto* m = static_cast<const QMouseEvent*>(event);
            return [type = m->type(), local = m->position(), scene = m->scenePosition(),
                    global = m->globalPosition(), button = m->button(), buttons = m->buttons(),
                    modifiers = m->modifiers(), device = m->pointingDevice(),
                    time = m->timestamp()]() -> QEvent* {
                auto* made =
                    new QMouseEvent(type, local, scene, global, button, buttons, modifiers, device);
                made->setTimestamp(time);
                return made;
            };
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::InputMethod:
            return [copy = std::shared_ptr<QEvent>(event->clone())] { return copy->clone(); };
        default:
            return {};
    }
}

}  // namespace

QueuedInput::QueuedInput(QWidget* window, QWidget* closeButton)
    : QObject(window), window_(window), closeButton_(closeButton) {}

QueuedInput::~QueuedInput() = default;

void QueuedInput::collect() {
    // The window system's events reach the top-level QWindow first; that is where they are
    // looked at, before Qt routes them to a widget.
    collecting_ = true;
    qApp->installEventFilter(this);
    QCoreApplication::processEvents();
    qApp->removeEventFilter(this);
    collecting_ = false;
}

void QueuedInput::release(bool putBack) {
    std::vector<Held> held;
    held.swap(held_);
    if (!putBack) return;
    // One posted step per event, so that each is made just before it is delivered, and a
    // modal box opened by one of them sees the rest arrive as it would have.
    for (Held& h : held) {
        QMetaObject::invokeMethod(
            this,
            [h] {
                if (!h.receiver) return;
                const std::unique_ptr<QEvent> event(h.make());
                QCoreApplication::sendEvent(h.receiver, event.get());
            },
            Qt::QueuedConnection);
    }
}

bool QueuedInput::eventFilter(QObject* receiver, QEvent* event) {
    // A close wins over whatever was pressed before it: the window goes, and the rest with it.
    if (!receiver->isWindowType() || !heldKind(event->type())) return false;
    if (closesTheWindow(receiver, event)) return false;
    if (std::function<QEvent*()> make = remake(event)) held_.push_back({receiver, std::move(make)});
    return true;
}

bool QueuedInput::closesTheWindow(QObject* receiver, QEvent* event) const {
    if (!window_ || !closeButton_ || receiver != window_->windowHandle()) return false;
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape) return true;
            const bool clicksFocused = key->key() == Qt::Key_Space ||
                                       key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            return clicksFocused && window_->focusWidget() == closeButton_;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            return window_->childAt(mouse->position().toPoint()) == closeButton_;
        }
        default:
            return false;
    }
}

}  // namespace velmora
