#include "CommandRequest.h"

#include "BusyScope.h"
#include "NetworkFailureText.h"

namespace velmora {

std::optional<HttpResponse> requestShowingFailure(
    HttpClient& client, Dialogs& dialogs, const std::function<void(bool busy)>& showBusy,
    const QString& failurePrefix, const std::function<HttpResponse(HttpClient&)>& send,
    std::optional<NetworkFailureData>* failure) {
    try {
        // Preparation and request follow each other with no message loop in between, so
        // nothing else can use the client while a header of this request is in its set.
        const BusyScope busy(showBusy);
        client.prepareRequest();
        return send(client);
    } catch (const NetworkFailure& f) {
        // The text names the cause only; it never holds a header or a body.
        dialogs.showMessage(MessageKind::Error, failurePrefix + networkFailureText(f));
        if (failure) *failure = f.data();
        return std::nullopt;
    }
}

}  // namespace velmora
