#include "DefaultError.h"

#include <QCoreApplication>

namespace velmora {

namespace {
Dialogs* errorDialogs = nullptr;
}

QString defaultErrorText(const QString& message) {
    if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
    return message;
}

void setDefaultErrorDialogs(Dialogs* dialogs) { errorDialogs = dialogs; }

void showDefaultError(const QString& message) {
    if (!errorDialogs) return;
    errorDialogs->showMessage(MessageKind::Error, defaultErrorText(message),
                              QCoreApplication::applicationName());
}

}  // namespace velmora
