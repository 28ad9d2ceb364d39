/*
 * Reads a YAML configuration file into TLS settings and a list of users with bcrypt hashes, and
 * throws WebConfigError at the first problem, so a caller never receives a partly filled
 * configuration. readWebConfig() walks the top-level keys and hands the TLS section to tlsOf(),
 * which also loads the certificate and key files into memory. Later edits to those files therefore
 * do not reach a configuration already returned. The remaining functions serve the TLS side:
 * priorities() turns the minimum version into a GnuTLS priority string, and
 * clientCertificateAccepted() applies the client certificate policy.
 */
#include "WebConfig.h"

#include <sodium.h>
#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <set>

#include "ShownValue.h"

namespace velmora::cli::serve {

namespace {

// Text from the file is cut to 128 UTF-16 units before it enters a message, so a huge key or value
// cannot flood the error output.
QString shown(const std::string& text) { return shownValue(QString::fromUtf8(text).left(128)); }

// Each error names the configuration file, even when the trouble lies in a certificate or key file
// it refers to. Never returning lets callers go on without a check of their own.
[[noreturn]] void fail(const QString& path, const QString& problem) {
    throw WebConfigError(
        QStringLiteral("--web.config.file «%1»: %2").arg(shownValue(path), problem));
}

// A regular file, whole, within the bound; a device or an endless file is refused unread.
std::string readBounded(const QString& configPath, const QString& path, const char* key) {
    const QFileInfo info(path);
    const QString named = QStringLiteral("%1 «%2»").arg(QLatin1String(key), shownValue(path));
    if (!info.exists()) fail(configPath, QStringLiteral("%1: файла нет.").arg(named));
    if (!info.isFile()) fail(configPath, QStringLiteral("%1: не обычный файл.").arg(named));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(configPath,
             QStringLiteral("%1: не удалось прочитать (%2).").arg(named, file.errorString()));
    // Asking for one byte more than the bound tells a file of exactly the permitted size from a
    // longer one without reading the rest. It also holds if the file grows after it was opened.
    const QByteArray data = file.read(static_cast<qint64>(kMaxWebConfigFileBytes) + 1);
    if (data.size() > static_cast<qsizetype>(kMaxWebConfigFileBytes))
        fail(configPath,
             QStringLiteral("%1: больше %2 байт.").arg(named).arg(kMaxWebConfigFileBytes));
    return data.toStdString();
}

// The text is taken as written, so an unquoted 123 arrives as "123". A key with nothing after it
// is a YAML null, not a scalar, and is refused; a quoted empty string passes.
std::string scalar(const QString& configPath, const YAML::Node& node, const std::string& key) {
    if (!node.IsScalar())
        fail(configPath, QStringLiteral("значение «%1» должно быть строкой.").arg(shown(key)));
    return node.Scalar();
}

// A mapping's entries with string keys, each once.
std::vector<std::pair<std::string, YAML::Node>> entries(const QString& configPath,
                                                        const YAML::Node& node,
                                                        const std::string& where) {
    std::vector<std::pair<std::string, YAML::Node>> out;
    // An empty file or a section without a body is null in YAML and counts as a mapping without
    // entries.
    if (node.IsNull()) return out;
    if (!node.IsMap())
        fail(configPath, where.empty()
                             ? QStringLiteral("ожидался словарь ключей.")
                             : QStringLiteral("«%1» должен быть словарём.").arg(shown(where)));
    std::set<std::string> seen;
    for (const auto& entry : node) {
        if (!entry.first.IsScalar()) fail(configPath, QStringLiteral("ключ должен быть строкой."));
        const std::string key = entry.first.Scalar();
        // Without this check the later of two cert_file lines would overwrite the earlier one in
        // tlsOf().
        if (!seen.insert(key).second)
            fail(configPath, QStringLiteral("ключ «%1» указан дважды.").arg(shown(key)));
        out.emplace_back(key, entry.second);
    }
    return out;
}

// Differs from unknown() only in the message: this one is for keys that are recognised but not
// implemented. Both stop the load, so no setting is silently ignored.
[[noreturn]] void unsupported(const QString& configPath, const std::string& key) {
    fail(configPath,
         QStringLiteral("ключ «%1» velmora-cli serve не поддерживает.").arg(shown(key)));
}

[[noreturn]] void unknown(const QString& configPath, const std::string& key) {
    fail(configPath, QStringLiteral("неизвестный ключ «%1».").arg(shown(key)));
}

// An omitted client_auth_type arrives here as an empty string and gets the same policy as
// NoClientCert.
ClientAuth clientAuthOf(const QString& configPath, const std::string& text) {
    if (text.empty() || text == "NoClientCert") return ClientAuth::NoClientCert;
    if (text == "RequestClientCert") return ClientAuth::RequestClientCert;
    // The older name is kept by the format for the same policy.
    if (text == "RequireAnyClientCert" || text == "RequireClientCert")
        return ClientAuth::RequireAnyClientCert;
    if (text == "VerifyClientCertIfGiven") return ClientAuth::VerifyClientCertIfGiven;
    if (text == "RequireAndVerifyClientCert") return ClientAuth::RequireAndVerifyClientCert;
    fail(configPath,
         QStringLiteral("client_auth_type «%1»: нужен один из NoClientCert, RequestClientCert, "
                        "RequireAnyClientCert, VerifyClientCertIfGiven, "
                        "RequireAndVerifyClientCert.")
             .arg(shown(text)));
}

TlsVersion versionOf(const QString& configPath, const std::string& text) {
    if (text == "TLS10") return TlsVersion::Tls10;
    if (text == "TLS11") return TlsVersion::Tls11;
    if (text == "TLS12") return TlsVersion::Tls12;
    if (text == "TLS13") return TlsVersion::Tls13;
    fail(configPath, QStringLiteral("min_version «%1»: нужен один из TLS10, TLS11, TLS12, TLS13.")
                         .arg(shown(text)));
}

std::optional<TlsServerSettings> tlsOf(const QString& configPath, const QDir& folder,
                                       const YAML::Node& node) {
    // The values are collected first because keys may come in any order, and the checks between
    // them need the whole section.
    std::string certFile, keyFile, caFile, authType, minVersion;
    for (const auto& [key, value] : entries(configPath, node, "tls_server_config")) {
        if (key == "cert_file")
            certFile = scalar(configPath, value, key);
        else if (key == "key_file")
            keyFile = scalar(configPath, value, key);
        else if (key == "client_ca_file")
            caFile = scalar(configPath, value, key);
        else if (key == "client_auth_type")
            authType = scalar(configPath, value, key);
        else if (key == "min_version")
            minVersion = scalar(configPath, value, key);
        else if (key == "cert" || key == "key" || key == "max_version" || key == "cipher_suites" ||
                 key == "curve_preferences" || key == "prefer_server_cipher_suites" ||
                 key == "client_allowed_sans")
            unsupported(configPath, key);
        else
            unknown(configPath, key);
    }
    // An empty section serves plain HTTP, as the format's other readers do.
    if (certFile.empty() && keyFile.empty() && caFile.empty() && authType.empty() &&
        minVersion.empty())
        return std::nullopt;
    // At least one value is set by now, so TLS is wanted and both files are required: a section
    // with only min_version stops here.
    if (certFile.empty()) fail(configPath, QStringLiteral("в tls_server_config нет cert_file."));
    if (keyFile.empty()) fail(configPath, QStringLiteral("в tls_server_config нет key_file."));

    TlsServerSettings tls;
    tls.clientAuth = clientAuthOf(configPath, authType);
    // Without min_version the default of TlsServerSettings stays in force.
    if (!minVersion.empty()) tls.minVersion = versionOf(configPath, minVersion);
    // Under NoClientCert the CA list would have no effect, so the combination is refused instead
    // of leaving the impression that clients are checked. With RequestClientCert a CA file is
    // optional.
    if (!caFile.empty() && tls.clientAuth == ClientAuth::NoClientCert)
        fail(configPath, QStringLiteral("client_ca_file указан, а client_auth_type не требует "
                                        "сертификата клиента."));
    // The TLS library asks a client for a certificate only with a list of CAs to name, and a
    // certificate checked against every CA the system trusts would let in anyone's.
    if (caFile.empty() && tls.clientAuth != ClientAuth::NoClientCert &&
        tls.clientAuth != ClientAuth::RequestClientCert)
        fail(configPath,
             QStringLiteral("client_auth_type «%1» требует client_ca_file.").arg(shown(authType)));

    // Relative names are resolved against the configuration file's folder, not the working
    // directory: certs/a.pem named in /etc/x/web.yml becomes /etc/x/certs/a.pem. An absolute path
    // keeps its place.
    const auto resolve = [&folder](const std::string& file) {
        return QDir::cleanPath(folder.absoluteFilePath(QString::fromUtf8(file)));
    };
    // The files are read only after the settings have passed their checks. Their contents are not
    // parsed here, so a malformed PEM is not noticed at this point.
    tls.certPem = readBounded(configPath, resolve(certFile), "cert_file");
    tls.keyPem = SecretText(readBounded(configPath, resolve(keyFile), "key_file"));
    if (!caFile.empty())
        tls.clientCaPem = readBounded(configPath, resolve(caFile), "client_ca_file");
    return tls;
}

}  // namespace

SecretText& SecretText::operator=(const SecretText& other) {
    // The old secret is wiped before the assignment, which may release its buffer or overwrite
    // only part of it. Assigning an object to itself must be skipped, or the wipe would destroy
    // the text about to be copied.
    if (this != &other) {
        sodium_memzero(text_.data(), text_.size());
        text_ = other.text_;
    }
    return *this;
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to be
// freed.
SecretText::~SecretText() { sodium_memzero(text_.data(), text_.size()); }

std::string TlsServerSettings::priorities() const {
    // All protocol versions are removed and then added back one by one from TLS 1.3 down to the
    // minimum: Tls11 adds 1.2 and 1.1 but not 1.0. The comparisons rely on TlsVersion being
    // ordered from oldest to newest.
    std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    if (minVersion <= TlsVersion::Tls12) p += ":+VERS-TLS1.2";
    if (minVersion <= TlsVersion::Tls11) p += ":+VERS-TLS1.1";
    if (minVersion <= TlsVersion::Tls10) p += ":+VERS-TLS1.0";
    return p;
}

// Checks only the form of the text; whether a password matches it is not tested. The length is
// compared first, which keeps the fixed indexes below within the string.
bool isBcryptHash(const std::string& hash) {
    // $2b$10$ then 53 characters of bcrypt's own Base64: 22 of salt, 31 of hash.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
        return false;
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
    // The cost is two digits, and the first may go up to 3 because the highest cost is 31. "10"
    // gives 1 * 10 + 0 = 10, while "03" and "39" pass as digits and fail the range check.
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (std::size_t i = 7; i < hash.size(); ++i) {
        const char c = hash[i];
        const bool alphabet = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '/';
        if (!alphabet) return false;
    }
    return true;
}

WebConfig readWebConfig(const QString& path) {
    const std::string text = readBounded(path, path, "--web.config.file");
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        // The parser counts lines and columns from 0, while people count from 1. Only the position
        // is reported, not the text found there.
        fail(path, QStringLiteral("не YAML (строка %1, столбец %2).")
                       .arg(e.mark.line + 1)
                       .arg(e.mark.column + 1));
    }
    const QDir folder = QFileInfo(path).absoluteDir();
    WebConfig config;
    // An empty file gives no entries and therefore a default configuration, with no users added.
    for (const auto& [key, value] : entries(path, root, {})) {
        if (key == "tls_server_config") {
            config.tls = tlsOf(path, folder, value);
        } else if (key == "basic_auth_users") {
            // User names are the mapping's keys, so entries() also refuses a user listed twice.
            // The order of the file is kept.
            for (const auto& [user, hash] : entries(path, value, key)) {
                const std::string h = scalar(path, hash, user);
                if (!isBcryptHash(h))
                    fail(path, QStringLiteral("у пользователя «%1» не хеш bcrypt ($2y$, $2b$ или "
                                              "$2a$; его даёт htpasswd -nBC 10).")
                                   .arg(shown(user)));
                config.users.emplace_back(user, h);
            }
        } else if (key == "http_server_config") {
            unsupported(path, key);
        } else {
            unknown(path, key);
        }
    }
    return config;
}

// Two policies let everyone through, even with an unverified certificate. RequireAnyClientCert
// needs a certificate but accepts an unverified one; VerifyClientCertIfGiven accepts none at all
// but refuses an unverified one; the last policy accepts only a verified one.
bool clientCertificateAccepted(ClientAuth policy, ClientCertificate shown) {
    switch (policy) {
        case ClientAuth::NoClientCert:
        case ClientAuth::RequestClientCert:
            return true;
        case ClientAuth::RequireAnyClientCert:
            return shown != ClientCertificate::None;
        case ClientAuth::VerifyClientCertIfGiven:
            return shown != ClientCertificate::Unverified;
        case ClientAuth::RequireAndVerifyClientCert:
            return shown == ClientCertificate::Verified;
    }
    // A policy value outside the enum ends up here and is refused.
    return false;
}

}  // namespace velmora::cli::serve
