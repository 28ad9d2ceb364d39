#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "HttpClient.h"
#include "NetworkFailure.h"

namespace velmora::cli {

// Why a module gave no status.
enum class ProbeFailure {
    None,       // a status object arrived
    Network,    // the request failed; `cause` says why
    NotStatus,  // the answer is not a JSON object
};

// What one module says about itself, as data: one status request, read the way the window's
// Status command reads it (the body counts whatever the HTTP code, the same member readers).
struct ModuleProbeResult {
    QString url;         // as asked
    bool ok = false;     // a status object arrived
    int httpStatus = 0;  // the answer's code; 0 when no answer came
    // The members as the report reads them (nothing: missing or not convertible), each cut
    // after kShownValueChars characters like the report's values.
    std::optional<QString> status, version, inn;
    std::optional<qint64> lastSync;  // milliseconds since the epoch
    // When not ok: the window's text for what went wrong, its lines separated by "\n", with
    // none of the invisible joiners that keep an address on one line in a message box.
    QString error;
    ProbeFailure failure = ProbeFailure::None;
    std::optional<FailureCause> cause;  // for ProbeFailure::Network
    std::chrono::milliseconds duration{0};
};

// Why a probe gave no status, as a stable machine name (the exporter's cause label; the
// README lists them): "refused", "timeout", "http_status" (an error code and no status),
// "not_a_status"... Nothing when a status arrived. Monitoring rules match on these names:
// never rename one.
std::optional<QString> failureCauseName(const ModuleProbeResult& result);
// Every name failureCauseName gives.
inline constexpr const char* kFailureCauseNames[] = {"refused",
                                                     "timeout",
                                                     "unknown_host",
                                                     "connection_cut",
                                                     "not_http",
                                                     "http_status",
                                                     "not_a_status",
                                                     "too_large",
                                                     "tls",
                                                     "https_to_http",
                                                     "unasked_encoding",
                                                     "out_of_memory",
                                                     "no_scheme",
                                                     "unsupported_scheme",
                                                     "malformed_url",
                                                     "credentials_in_url",
                                                     "cancelled",
                                                     "address_not_allowed",
                                                     "other"};

// The client's limits for one probe: its own (60 s to connect, 60 s without a byte, 180 s in
// all), each cut to `timeout` where that is less; zero keeps them. The whole request's limit
// keeps the milliseconds; the others are rounded up to whole seconds.
void limitClient(HttpClient& client, std::chrono::milliseconds timeout);

// Asks the module at `url` (the host text: scheme, address, port) for its status through
// `client`, within `timeout` (see limitClient). Never throws a NetworkFailure: it is data.
ModuleProbeResult probeModule(HttpClient& client, const QString& url,
                              std::chrono::milliseconds timeout = {});

// The window's text as a terminal or a log shows it: "\r\n" as "\n", no word joiners.
QString plainText(const QString& windowText);
// The first line of a text.
QString firstLine(const QString& text);

// The instant that many milliseconds after the epoch as ISO 8601 in UTC with milliseconds and
// "Z" ("2023-11-14T22:13:32.345Z"); nothing where the window shows "Unknown" (years outside
// 1 to 9999).
std::optional<QString> isoUtc(qint64 milliseconds);

}  // namespace velmora::cli
