#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "HttpClient.h"

namespace velmora::cli {

// The modules the exporter may ask (velmora-cli serve --allow-targets FILE): address ranges
// in CIDR form (a bare address is a range of one) and host names, one a line, "#" starting a
// comment. A target whose host is a listed name may be asked wherever that name resolves; any
// other is asked only at an address inside a range, decided on the address about to be
// connected, so a name that resolves elsewhere gets no connection.
class TargetRule : public std::enable_shared_from_this<TargetRule> {
  public:
    // Nothing, and the reason in `error`, when the file cannot be read or a line is neither a
    // range nor a name.
    static std::shared_ptr<const TargetRule> load(const QString& path, QString* error);
    // For tests: the lines of a file.
    static std::shared_ptr<const TargetRule> fromLines(const QStringList& lines, QString* error);

    // Why the exporter may not ask the module at `url` (checked by urlProblem), or nothing
    // when it may try. A name that is not listed passes here when there are ranges: its
    // addresses are decided at connection (addressFilter).
    std::optional<QString> refusal(const QString& url) const;
    // What a probe of `url` may connect to.
    HttpClient::AddressFilter addressFilter(const QString& url) const;

    bool allowsAddress(QByteArray address) const;  // 4 or 16 bytes, network order

  private:
    struct Range {
        QByteArray address;  // 4 or 16 bytes, the bits past the prefix zero
        int prefix = 0;
    };
    std::vector<Range> ranges_;
    QSet<QString> names_;  // lower case, no trailing dot
};

// An IPv4 address in dotted decimal or an IPv6 address in its text forms (no brackets, no
// zone), as 4 or 16 bytes; nothing otherwise.
std::optional<QByteArray> parseIpAddress(const QString& text);

// The rule every probe of this process keeps to, set once by serve before the first probe;
// none means every module may be asked.
void setProbeRule(std::shared_ptr<const TargetRule> rule);
std::shared_ptr<const TargetRule> probeRule();

// The exporter's check of a target: why it may not be asked (a 403), or nothing.
std::optional<QString> targetRefusal(const QString& url);

}  // namespace velmora::cli
