#include "VelmoraApplication.h"

#include <exception>

#include "DefaultError.h"
#include "HttpClient.h"
#include "VelmoraVersion.h"

namespace velmora {

VelmoraApplication::VelmoraApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    setApplicationDisplayName(QStringLiteral("Велмора"));
}

bool VelmoraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const NetworkFailure& e) {
        showDefaultError(e.message());
    } catch (const std::exception& e) {
        showDefaultError(QString::fromUtf8(e.what()));
    } catch (...) {
        showDefaultError(QStringLiteral("Непредвиденная ошибка"));
    }
    return false;
}

}  // namespace velmora
