#pragma once

#include <QString>
#include <optional>

namespace velmora::cli {

// A secret file holds one line; no token or password comes near this size.
inline constexpr qint64 kMaxSecretFileBytes = 64 * 1024;

// Which secret a file holds, for the messages: "токена", "пароля".
struct SecretKind {
    const char* genitive;    // "токена"
    const char* accusative;  // "токен" (for the prompt)
};
inline constexpr SecretKind kToken{"токена", "токен"};
inline constexpr SecretKind kPassword{"пароля", "пароль"};

struct SecretRead {
    std::optional<QString> value;  // nothing when the file cannot be used
    QString error;                 // why, one Russian line
    QString warning;               // the file is open to others (ssh warns likewise for keys)
};

// The secret in a file of one line: a trailing line break (LF or CR LF) dropped; read by its
// byte-order mark (UTF-8, UTF-16 LE or BE), else UTF-8, or the ANSI code page where the bytes
// are not UTF-8. A marked file that does not decode cleanly, or bytes with a zero among them,
// are refused. "-" reads
// standard input (from a terminal: a line typed without echo). A file that is missing, a
// folder, empty, larger than kMaxSecretFileBytes or of more than one line is refused. The
// secret is never part of a message.
SecretRead readSecretFile(const QString& path, const SecretKind& kind);

}  // namespace velmora::cli
