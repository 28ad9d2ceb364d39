#include "Accessibility.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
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

}  // namespace

void installAccessibility() { QAccessible::installFactory(&velmoraAccessible); }

}  // namespace velmora
