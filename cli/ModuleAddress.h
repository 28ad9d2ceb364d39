#pragma once

#include <QString>
#include <optional>

namespace velmora::cli {

// The module's URL as a monitoring plugin's -H and -p give it, or the reason in Russian why
// they name no module. Either is set, never both.
struct ModuleAddress {
    QString url;
    QString problem;
};

// `host`, trimmed by the caller: a host name, an IPv4 address or an IPv6 address with or
// without brackets (and a zone after "%"), made "http://HOST:PORT" with `port` or
// `defaultPort`; or a whole URL ("http://…"), kept as written, and then `port` must be
// absent. Only the characters of names and addresses pass, so nothing in the text can add a
// path, a user or another host to the URL. The URL still has to pass urlProblem.
ModuleAddress moduleAddress(const QString& host, std::optional<qint64> port, qint64 defaultPort);

}  // namespace velmora::cli
