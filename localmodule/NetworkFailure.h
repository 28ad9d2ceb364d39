#pragma once

#include <QString>
#include <stdexcept>

namespace velmora {

// What kept a request from completing, in the program's own terms (not the transport's).
enum class FailureCause {
    Cancelled,          // the client was cancelled (the window went)
    NoScheme,           // the host text has no "scheme://"
    UnsupportedScheme,  // a scheme other than http and https; detail: the scheme as typed
    MalformedUrl,       // the URL parser refused the host text; detail: its words
    CredentialsInHost,  // the host text holds a user name or a password
    UnknownHost,        // the name does not resolve
    NotListening,       // the connection was refused or could not be made
    TimedOut,           // a time limit ran out; `limit` says which
    ConnectionCut,      // the connection ended before the whole answer
    NotHttp,            // the answer is not HTTP
    UnaskedEncoding,    // a transfer coding that was not asked for
    TooLarge,           // the answer passed a bound; `limit` says which (None: the transport's)
    OutOfMemory,        // the answer could not be kept
    HttpsToPlainHttp,   // https asked of a server that answers plain HTTP
    Tls,                // the TLS handshake or the certificate failed
    AddressNotAllowed,  // every address of the host was refused by the client's filter
    Other,
};

// Which bound ended the request, where one did.
enum class FailureLimit {
    None,
    ConnectTime,  // no connection within the connect time-out
    IdleTime,     // no byte moved for the idle time-out
    TotalTime,    // the whole request took longer than the total deadline
    BodyBytes,    // kMaxAnswerBodyBytes
    HeaderBlock,  // kMaxAnswerHeaderLines or kMaxAnswerHeaderBytes
};

struct NetworkFailureData {
    FailureCause cause = FailureCause::Other;
    int transportCode = 0;  // the transport's own code, 0 when it had none
    QString detail{};       // the transport's own words (English), or what the cause names
    // scheme://host:port as the request would have used it, never a user name or password.
    // For NoScheme: the admin's own host with http:// in front when it looks like one.
    QString address{};
    QString host{};  // the host part of the address
    bool connected = false;
    FailureLimit limit = FailureLimit::None;
    long limitSeconds = 0;  // the time limit that ran out, in seconds
};

// The one family of request errors that the commands catch. It carries the cause as data;
// networkFailureText() (NetworkFailureText.h) words it for the user. It never carries a
// header value or a request body, so no secret can reach it.
class NetworkFailure : public std::runtime_error {
  public:
    explicit NetworkFailure(NetworkFailureData data)
        : std::runtime_error("network failure: " + data.detail.toStdString()),
          data_(std::move(data)) {}
    const NetworkFailureData& data() const { return data_; }

  private:
    NetworkFailureData data_;
};

}  // namespace velmora
