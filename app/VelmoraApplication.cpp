/*
 * Sets the application's names and accessibility on construction, then wraps event delivery so
 * that an escaping exception ends in the error box.
 */
#include "VelmoraApplication.h"

#include "Accessibility.h"
#include "DefaultError.h"
#include "VelmoraVersion.h"

namespace velmora {

VelmoraApplication::VelmoraApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    setApplicationDisplayName(QStringLiteral("Велмора"));
    installAccessibility();
}

bool VelmoraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // The exception must not travel on into Qt's event loop; the event then counts as not
        // handled.
        showDefaultError(std::current_exception());
    }
    return false;
}

}  // namespace velmora
