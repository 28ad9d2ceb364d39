/*
 * Turns an exception into message text and shows it through the one registered Dialogs pointer;
 * while that pointer is null, nothing is shown.
 */
#include "DefaultError.h"

#include <QCoreApplication>

namespace velmora {

namespace {
Dialogs* errorDialogs = nullptr;
}

QString defaultErrorText(const QString& message) {
    // "Failed" gains a stop; "Failed!" stays as it is, since 0x21 is below 0x2E, but "Failed?"
    // (0x3F) becomes "Failed?.".
    if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
    return message;
}

void setDefaultErrorDialogs(Dialogs* dialogs) { errorDialogs = dialogs; }

void showDefaultError(std::exception_ptr error) {
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Непредвиденная ошибка");
    }
    if (!errorDialogs) return;
    errorDialogs->showMessage(MessageKind::Error, defaultErrorText(message),
                              QCoreApplication::applicationName());
}

}  // namespace velmora
