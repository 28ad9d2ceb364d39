#pragma once

#include <QString>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// --web.config.file: the web configuration that Prometheus' own exporters read (TLS and basic
// auth), so an admin writes it once for every exporter on the host.
namespace velmora::cli::serve {

// A file the configuration names (itself, a certificate, a key) larger than this is refused.
inline constexpr std::size_t kMaxWebConfigFileBytes = 1024 * 1024;

enum class ClientAuth {
    NoClientCert,
    RequestClientCert,
    RequireAnyClientCert,
    VerifyClientCertIfGiven,
    RequireAndVerifyClientCert,
};

enum class TlsVersion { Tls10, Tls11, Tls12, Tls13 };

// What the TLS handshake learnt of the client's certificate.
enum class ClientCertificate { None, Verified, Unverified };

// Text wiped from memory when it goes: a private key.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText& operator=(const SecretText& other);
    ~SecretText();
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

struct TlsServerSettings {
    std::string certPem;      // the server's certificate chain
    SecretText keyPem;        // its private key
    std::string clientCaPem;  // the CAs a client certificate is checked against; may be empty
    ClientAuth clientAuth = ClientAuth::NoClientCert;
    TlsVersion minVersion = TlsVersion::Tls12;

    // The TLS library's priority string: its usual ciphers, the versions from minVersion up.
    std::string priorities() const;
};

struct WebConfig {
    std::optional<TlsServerSettings> tls;                    // none: plain HTTP
    std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash; none: open
};

// Why a configuration cannot be used: one Russian line, never a secret's content.
class WebConfigError : public std::runtime_error {
  public:
    explicit WebConfigError(const QString& text)
        : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

  private:
    QString text_;
};

// Reads the file and the files it names (relative to the file's own folder). Throws
// WebConfigError for anything the exporter would not serve as written: an unknown or
// unsupported key, a missing file, a certificate or key the TLS library refuses later is
// reported there.
WebConfig readWebConfig(const QString& path);

// Whether a request may go on, given the certificate its client showed.
bool clientCertificateAccepted(ClientAuth policy, ClientCertificate shown);

// Whether a bcrypt hash is one crypt(3) verifies: $2a$, $2b$ or $2y$, cost 4 to 31.
bool isBcryptHash(const std::string& hash);

}  // namespace velmora::cli::serve
