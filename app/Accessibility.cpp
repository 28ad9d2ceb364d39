#include "Accessibility.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLineEdit>
#include <QStyle>
#include <QWidget>

namespace velmora {

namespace {

const QString kName = QStringLiteral("Велмора");

// Qt names the application after applicationName(), the program file's name, which stays
// the caption of the default error display; screen readers get the product's name.
class NamedApplication : public QAccessibleApplication {
  public:
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return kName;
        return QAccessibleApplication::text(t);
    }
};

QAccessibleInterface* velmoraAccessible(const QString& className, QObject* object) {
    if (object == qApp && object) return new NamedApplication;
    if (className == QLatin1String("TfmVelmora"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

QAccessible::UpdateHandler nextHandler = nullptr;

void passOn(QAccessibleEvent* event) {
    if (nextHandler) {
        nextHandler(event);
        return;
    }
    // With no handler installed, Qt hands the event to the platform's bridge.
    const QAccessible::UpdateHandler self = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(self);
}

// Qt's line edit reports every change with its clear text, whatever its echo mode: typed
// characters one by one, a loaded or pasted value whole, and the removed text on delete.
void maskSecrets(QAccessibleEvent* event) {
    const auto* edit = qobject_cast<const QLineEdit*>(event->object());
    if (!edit || edit->echoMode() == QLineEdit::Normal) {
        passOn(event);
        return;
    }
    const QChar maskCharacter(
        edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
    const auto mask = [&](const QString& text) {
        return edit->echoMode() == QLineEdit::NoEcho ? QString()
                                                     : QString(text.size(), maskCharacter);
    };
    switch (event->type()) {
        case QAccessible::TextInserted: {
            const auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
            QAccessibleTextInsertEvent masked(event->object(), e->changePosition(),
                                              mask(e->textInserted()));
            passOn(&masked);
            return;
        }
        case QAccessible::TextRemoved: {
            const auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
            QAccessibleTextRemoveEvent masked(event->object(), e->changePosition(),
                                              mask(e->textRemoved()));
            passOn(&masked);
            return;
        }
        case QAccessible::TextUpdated: {
            const auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
            QAccessibleTextUpdateEvent masked(event->object(), e->changePosition(),
                                              mask(e->textRemoved()), mask(e->textInserted()));
            passOn(&masked);
            return;
        }
        case QAccessible::ValueChanged: {
            const auto* e = static_cast<QAccessibleValueChangeEvent*>(event);
            QAccessibleValueChangeEvent masked(event->object(), mask(e->value().toString()));
            passOn(&masked);
            return;
        }
        default:
            passOn(event);
    }
}

}  // namespace

void installSecretMasking() { nextHandler = QAccessible::installUpdateHandler(&maskSecrets); }

void installAccessibility() {
    QAccessible::installFactory(&velmoraAccessible);
    installSecretMasking();
}

}  // namespace velmora
