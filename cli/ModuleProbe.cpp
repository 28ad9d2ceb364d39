/*
 * Asks one module for its status and turns whatever happens into a ModuleProbeResult.
 * probeModule() sets the client's limits and address filter, sends the request and reads the
 * answer; a NetworkFailure becomes a field of the result, not an exception for the caller.
 * failureCauseName() later gives that result a short fixed name for programs to read, while
 * plainText() and firstLine() prepare the window's messages for a terminal or a log line.
 */
#include "ModuleProbe.h"

#include <QDateTime>
#include <QTimeZone>

#include "HostUrl.h"
#include "LocalModuleApi.h"
#include "NetworkFailureText.h"
#include "StatusCommand.h"
#include "TargetRule.h"
#include "Text.h"

namespace velmora::cli {

namespace {

// No value stays no value, so a member the module left out remains distinct from an empty one.
std::optional<QString> capped(std::optional<QString> value) {
    if (value) *value = cappedForShow(*value);
    return value;
}

// Rounded up: the whole request's limit below keeps the milliseconds.
long seconds(std::chrono::milliseconds timeout, long own) {
    // Zero or less means no limit was asked for, and the client's `own` value is used. Otherwise
    // 2500 ms gives 3 s, and 90000 ms against an own limit of 60 gives 60: a timeout can shorten a
    // limit but not extend it.
    if (timeout <= std::chrono::milliseconds::zero()) return own;
    const long limit = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(timeout).count());
    return std::min(std::max<long>(1, limit), own);
}

}  // namespace

void limitClient(HttpClient& client, std::chrono::milliseconds timeout) {
    client.setTimeouts(seconds(timeout, 60), seconds(timeout, 60), seconds(timeout, 180));
    // This limit holds the exact time: at 2500 ms it ends the request before the rounded 3 s
    // would. From three minutes up it is not set, and the limits above stand at their own 60, 60
    // and 180 seconds.
    if (timeout > std::chrono::milliseconds::zero() && timeout < std::chrono::minutes(3))
        client.setTotalTimeoutMs(static_cast<long>(timeout.count()));
}

ModuleProbeResult probeModule(HttpClient& client, const QString& url,
                              std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    ModuleProbeResult r;
    r.url = url;
    const auto started = Clock::now();
    // Every return goes through here, so failures carry a duration too. The clock is a steady one,
    // and a change of the system time does not distort it.
    const auto finish = [&] {
        r.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return r;
    };
    QByteArray body;
    try {
        limitClient(client, timeout);
        // One request per module: a kept connection would wait for nothing.
        client.setKeepConnections(false);
        // Must be in place before the request is sent. Without a rule no filter is set.
        if (const std::shared_ptr<const TargetRule> rule = probeRule())
            client.setAddressFilter(rule->addressFilter(url));
        client.prepareRequest();
        // When this throws, httpStatus keeps its initial value, since the assignment does not take
        // place.
        r.httpStatus = sendStatusRequest(client, moduleBase(url), &body).statusCode;
    } catch (const NetworkFailure& f) {
        r.failure = ProbeFailure::Network;
        r.cause = f.data().cause;
        r.error = plainText(networkFailureText(f));
        return finish();
    }
    // As the Status command: the body counts whatever the code.
    const std::unique_ptr<JsonDocument> answer = parseStatusAnswer(decodeUtf8OrAnsi(body));
    body = QByteArray();  // up to 1 MiB each, with many probes at once
    // Valid JSON is not enough: an array or a bare number is no status. httpStatus has been stored
    // by now, and failureCauseName() uses it to choose the name.
    if (!answer || !answer->IsObject()) {
        r.failure = ProbeFailure::NotStatus;
        r.error = QString::fromUtf8(kIncorrectServerAnswer);
        return finish();
    }
    // Set for any JSON object, even one that came with a code of 500 or lacks some of the members
    // below; those stay without a value.
    r.ok = true;
    r.status = capped(memberAsText(*answer, "status"));
    r.version = capped(memberAsText(*answer, "version"));
    r.inn = capped(memberAsText(*answer, "inn"));
    r.lastSync = memberAsInt64(*answer, "lastSync");
    return finish();
}

std::optional<QString> failureCauseName(const ModuleProbeResult& result) {
    const auto name = [](const char* text) { return std::optional(QString::fromLatin1(text)); };
    switch (result.failure) {
        case ProbeFailure::None:
            return std::nullopt;
        // A 200 with an HTML page gives "not_a_status", a 404 with the same page "http_status".
        case ProbeFailure::NotStatus:
            // An error page in place of a status says more by its code than by its body.
            return name(result.httpStatus >= 200 && result.httpStatus < 300 ? "not_a_status"
                                                                            : "http_status");
        case ProbeFailure::Network:
            break;
    }
    // Only a network failure gets this far. One without a cause counts as Other, and so does a
    // cause that has no case here.
    switch (result.cause.value_or(FailureCause::Other)) {
        case FailureCause::Cancelled:
            return name("cancelled");
        case FailureCause::NoScheme:
            return name("no_scheme");
        case FailureCause::UnsupportedScheme:
            return name("unsupported_scheme");
        case FailureCause::MalformedUrl:
            return name("malformed_url");
        case FailureCause::CredentialsInHost:
            return name("credentials_in_url");
        case FailureCause::UnknownHost:
            return name("unknown_host");
        case FailureCause::NotListening:
            return name("refused");
        case FailureCause::TimedOut:
            return name("timeout");
        case FailureCause::ConnectionCut:
            return name("connection_cut");
        case FailureCause::NotHttp:
            return name("not_http");
        case FailureCause::UnaskedEncoding:
            return name("unasked_encoding");
        case FailureCause::TooLarge:
            return name("too_large");
        case FailureCause::OutOfMemory:
            return name("out_of_memory");
        case FailureCause::HttpsToPlainHttp:
            return name("https_to_http");
        case FailureCause::Tls:
            return name("tls");
        case FailureCause::AddressNotAllowed:
            return name("address_not_allowed");
        case FailureCause::Other:
            break;
    }
    return name("other");
}

QString plainText(const QString& windowText) {
    QString text = windowText;
    // U+2060 is the word joiner: it is invisible, but would remain in text that is copied or
    // searched.
    text.remove(QChar(0x2060));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

QString firstLine(const QString& text) {
    // Cuts at "\n" alone, so the text should pass through plainText() first; otherwise a line from
    // a CR LF text would keep its "\r".
    const qsizetype end = text.indexOf(u'\n');
    return end < 0 ? text : text.left(end);
}

std::optional<QString> isoUtc(qint64 milliseconds) {
    // The same range as the report's date, checked the same way.
    if (!formatLastSync(milliseconds)) return std::nullopt;
    // The quoted 'Z' is a literal and is true only because the time is made in UTC. 1700000000000
    // becomes "2023-11-14T22:13:20.000Z".
    return QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

}  // namespace velmora::cli
