#pragma once

#include <QString>
#include <exception>

#include "Dialogs.h"

namespace velmora {

// The text of the default error display: the error's text with a full stop appended when
// its last character's code is above that of the full stop.
QString defaultErrorText(const QString& message);

// Where errors that leave a handler are shown; set by main (or a test) before the window.
void setDefaultErrorDialogs(Dialogs* dialogs);

// The one place where an exception that escaped a handler becomes the error box, with the
// application's title as caption; the program goes on.
void showDefaultError(std::exception_ptr error);

}  // namespace velmora
