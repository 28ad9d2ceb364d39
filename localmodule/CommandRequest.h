#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "Dialogs.h"
#include "HttpClient.h"

namespace velmora {

// One request of a command, on the UI thread: the wait cursor while it blocks the window,
// the request preparation, then `send` (which may add headers before it sends). A network
// failure is shown in an error box, its text behind `failurePrefix`, and gives nothing; any
// other error goes on to the caller. With `failure`, the failure's cause is kept there too.
std::optional<HttpResponse> requestShowingFailure(
    HttpClient& client, Dialogs& dialogs, const std::function<void(bool busy)>& showBusy,
    const QString& failurePrefix, const std::function<HttpResponse(HttpClient&)>& send,
    std::optional<NetworkFailureData>* failure = nullptr);

}  // namespace velmora
