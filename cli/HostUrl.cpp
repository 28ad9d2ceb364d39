#include "HostUrl.h"

#include "HttpClient.h"
#include "ModuleProbe.h"
#include "NetworkFailureText.h"

namespace velmora::cli {

std::optional<QString> urlProblem(const QString& url) {
    // The Status command's own words for an empty host.
    if (url.isEmpty()) return QStringLiteral("Не указан хост.");
    if (const std::optional<NetworkFailureData> refused = refusedUrl(url))
        return plainText(networkFailureText(*refused));
    return std::nullopt;
}

}  // namespace velmora::cli
