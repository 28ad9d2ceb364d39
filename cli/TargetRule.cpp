/*
 * Decides which targets may be probed, from a list of networks and host names. load reads the list
 * and fromLines turns it into address ranges and lower-case names; one bad line rejects it all. A
 * URL is judged in two steps: refusal looks at its host as written, and addressFilter gives
 * HttpClient a check on address bytes, which settles the names that refusal leaves open. Both
 * compare addresses as raw bytes, IPv4-mapped ones cut to four. The current rule is a shared
 * pointer behind a lock, handed out as a copy, so a replaced rule lives until its last user is
 * done.
 */
#include "TargetRule.h"

#include <curl/curl.h>

#include <QStringList>
#include <cctype>
#include <mutex>

#include "HostsFile.h"
#include "ShownValue.h"
#include "Text.h"

namespace velmora::cli {

namespace {

std::optional<QByteArray> parseIpv4(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) return std::nullopt;
    QByteArray bytes;
    for (const QString& part : parts) {
        // Plain decimal only: "010" reads as octal to some parsers and decimal to others.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.front() == u'0'))
            return std::nullopt;
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (!ok || value > 255) return std::nullopt;
        // toInt also takes a sign, so "+12" gets this far; only ASCII digits may pass.
        for (const QChar c : part)
            if (!c.isDigit() || c.unicode() > 0x7F) return std::nullopt;
        bytes.append(static_cast<char>(value));
    }
    return bytes;
}

// Gives 16 bytes in network order. For 2001:db8::1 the gap splits head {2001, db8} from back {1};
// head is filled with zeros to seven groups and back makes the eighth.
std::optional<QByteArray> parseIpv6(QString text) {
    QByteArray tail4;
    // An IPv4 address in its last 32 bits.
    if (const qsizetype lastColon = text.lastIndexOf(u':');
        lastColon >= 0 && text.indexOf(u'.', lastColon) > 0) {
        const std::optional<QByteArray> v4 = parseIpv4(text.mid(lastColon + 1));
        if (!v4) return std::nullopt;
        tail4 = *v4;
        text = text.left(lastColon + 1) + QStringLiteral("0:0");
    }
    const qsizetype gap = text.indexOf(QLatin1String("::"));
    // Two gaps would leave their lengths undecided. Searching from gap + 1 also catches ":::".
    if (gap >= 0 && text.indexOf(QLatin1String("::"), gap + 1) >= 0) return std::nullopt;
    const auto groups = [](const QString& part, std::vector<quint16>* out) {
        // One side of "::" may be empty, as in "::1". Without a gap, an empty text fails the check
        // for eight groups.
        if (part.isEmpty()) return true;
        for (const QString& g : part.split(u':')) {
            if (g.isEmpty() || g.size() > 4) return false;
            bool ok = false;
            const uint value = g.toUInt(&ok, 16);
            if (!ok) return false;
            // toUInt in base 16 also takes a sign or a 0x prefix. Non-ASCII characters are swapped
            // for 'x', which is no hex digit, to keep isxdigit's argument in its valid range.
            for (const QChar c : g)
                if (!isxdigit(c.unicode() < 0x80 ? c.unicode() : 'x')) return false;
            out->push_back(static_cast<quint16>(value));
        }
        return true;
    };
    std::vector<quint16> head, back;
    if (gap >= 0) {
        if (!groups(text.left(gap), &head) || !groups(text.mid(gap + 2), &back))
            return std::nullopt;
        // The gap must stand for at least one group, so at most seven are written out.
        if (head.size() + back.size() > 7) return std::nullopt;
        head.resize(8 - back.size(), 0);
        head.insert(head.end(), back.begin(), back.end());
    } else if (!groups(text, &head) || head.size() != 8) {
        return std::nullopt;
    }
    QByteArray bytes;
    for (const quint16 g : head) {
        bytes.append(static_cast<char>(g >> 8));
        bytes.append(static_cast<char>(g & 0xFF));
    }
    if (!tail4.isEmpty()) bytes.replace(12, 4, tail4);
    return bytes;
}

// An IPv4 address that arrives as IPv6 (::ffff:a.b.c.d) is that IPv4 address.
QByteArray unmapped(const QByteArray& address) {
    static const QByteArray mapped = QByteArray(10, '\0') + QByteArray(2, '\xFF');
    if (address.size() == 16 && address.startsWith(mapped)) return address.mid(12);
    return address;
}

// Compares byte by byte under a mask: prefix 20 checks two whole bytes, then the third under F0.
// Prefix 0 matches every address of the same length; IPv4 and IPv6 never match each other.
bool inRange(const QByteArray& address, const QByteArray& network, int prefix) {
    if (address.size() != network.size()) return false;
    for (int bit = 0; bit < prefix; bit += 8) {
        const int bits = std::min(8, prefix - bit);
        const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
        const auto a = static_cast<unsigned char>(address.at(bit / 8));
        const auto n = static_cast<unsigned char>(network.at(bit / 8));
        if ((a & mask) != (n & mask)) return false;
    }
    return true;
}

// The list and the URL's host both go through here, so "LM1.Shop.example." and "lm1.shop.example"
// are equal.
QString normalName(QString name) {
    if (name.endsWith(u'.')) name.chop(1);
    return name.toLower();
}

bool isHostName(const QString& name) {
    if (name.isEmpty() || name.size() > 253) return false;
    for (const QString& label : name.split(u'.')) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        for (const QChar c : label)
            if (!(c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'-'))) return false;
    }
    return true;
}

// The host of a URL that urlProblem accepted, as libcurl will connect to it (numeric IPv4
// forms written out, IPv6 without brackets).
QString hostOf(const QString& url) {
    // Any failure gives an empty host, which is never in names_, as isHostName refuses an empty
    // name.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.toUtf8().constData(), 0))
        return {};
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
    QString text = QString::fromUtf8(host);
    // libcurl allocated the string, so curl_free must release it, after the copy is made.
    curl_free(host);
    if (text.startsWith(u'[') && text.endsWith(u']')) text = text.mid(1, text.size() - 2);
    return text;
}

std::mutex ruleLock;
std::shared_ptr<const TargetRule> rule;

}  // namespace

std::optional<QByteArray> parseIpAddress(const QString& text) {
    if (text.contains(u':')) return parseIpv6(text);
    return parseIpv4(text);
}

// error must point to a string: each failure writes to it and returns null. Unlike the status
// command, a bad line here is not skipped, so a rule never covers just part of its list.
std::shared_ptr<const TargetRule> TargetRule::load(const QString& path, QString* error) {
    const std::unique_ptr<HostsFile> file = HostsFile::open(path, error);
    if (!file) return nullptr;
    QStringList lines;
    while (const std::optional<HostsEntry> entry = file->nextText()) {
        if (entry->problem) {
            *error = QStringLiteral("%1, строка %2: %3")
                         .arg(shownValue(path))
                         .arg(entry->line)
                         .arg(*entry->problem);
            return nullptr;
        }
        if (lines.size() >= 100'000) {
            *error = QStringLiteral("в списке «%1» больше 100000 строк.").arg(shownValue(path));
            return nullptr;
        }
        lines << entry->url;
    }
    if (!file->readError().isEmpty()) {
        *error = file->readError();
        return nullptr;
    }
    std::shared_ptr<const TargetRule> rule = fromLines(lines, error);
    if (!rule) *error = QStringLiteral("%1: %2").arg(shownValue(path), *error);
    return rule;
}

std::shared_ptr<const TargetRule> TargetRule::fromLines(const QStringList& lines, QString* error) {
    auto rule = std::make_shared<TargetRule>();
    for (const QString& line : lines) {
        const qsizetype slash = line.indexOf(u'/');
        const QString address = slash < 0 ? line : line.left(slash);
        if (const std::optional<QByteArray> bytes = parseIpAddress(address)) {
            const int bits = static_cast<int>(bytes->size()) * 8;
            int prefix = bits;
            if (slash >= 0) {
                bool ok = false;
                const QString suffix = line.mid(slash + 1);
                prefix = suffix.toInt(&ok, 10);
                // toInt alone would accept a sign, so the first character must be a digit; "/33"
                // fails for IPv4, where bits is 32.
                if (!ok || suffix.isEmpty() || suffix.size() > 3 || !suffix.front().isDigit() ||
                    prefix < 0 || prefix > bits) {
                    *error = QStringLiteral("«%1»: длина префикса должна быть от 0 до %2.")
                                 .arg(shownValue(line.left(64)))
                                 .arg(bits);
                    return nullptr;
                }
            }
            QByteArray network = unmapped(*bytes);
            if (network.size() != bytes->size()) prefix = std::max(0, prefix - 96);
            // The address bits past the prefix are dropped, as routers read such a range.
            for (int bit = prefix; bit < network.size() * 8; ++bit)
                network[bit / 8] = static_cast<char>(network.at(bit / 8) & ~(0x80 >> (bit % 8)));
            rule->ranges_.push_back({network, prefix});
        } else if (slash < 0 && isHostName(normalName(line))) {
            // Reached only without a slash and after the address parse has failed, so a valid
            // address is never kept as a name.
            rule->names_.insert(normalName(line));
        } else {
            *error = QStringLiteral(
                         "«%1» — не сеть (например 10.1.0.0/16) и не имя компьютера "
                         "(например lm-kassa1.shop.example).")
                         .arg(shownValue(line.left(64)));
            return nullptr;
        }
    }
    // An empty list would make a rule that allows nothing, so it is reported as an error instead.
    if (rule->ranges_.empty() && rule->names_.isEmpty()) {
        *error = QStringLiteral("в списке нет ни одной сети и ни одного имени.");
        return nullptr;
    }
    return rule;
}

bool TargetRule::allowsAddress(QByteArray address) const {
    address = unmapped(address);
    for (const Range& range : ranges_)
        if (inRange(address, range.address, range.prefix)) return true;
    return false;
}

std::optional<QString> TargetRule::refusal(const QString& url) const {
    const QString host = hostOf(url);
    // A listed name passes whatever it resolves to; addressFilter must make the same exception.
    if (names_.contains(normalName(host))) return std::nullopt;
    if (const std::optional<QByteArray> address = parseIpAddress(host)) {
        if (allowsAddress(*address)) return std::nullopt;
        return QStringLiteral(
                   "Адрес %1 не входит в сети, которые разрешены экспортёру "
                   "(--allow-targets).")
            .arg(shownValue(host));
    }
    // With names alone in the list, no address could make an unlisted name pass, so it is refused
    // at once.
    if (ranges_.empty())
        return QStringLiteral("Имени %1 нет в списке разрешённых экспортёру (--allow-targets).")
            .arg(shownValue(host));
    // The name's addresses are not known yet: addressFilter checks them against the ranges.
    return std::nullopt;
}

HttpClient::AddressFilter TargetRule::addressFilter(const QString& url) const {
    if (names_.contains(normalName(hostOf(url)))) return [](const QByteArray&) { return true; };
    // Holding self keeps the rule alive for as long as the filter, even after setProbeRule swaps
    // it. shared_from_this needs a rule owned by a shared_ptr, as fromLines makes it.
    return [self = shared_from_this()](const QByteArray& address) {
        return self->allowsAddress(address);
    };
}

void setProbeRule(std::shared_ptr<const TargetRule> r) {
    std::lock_guard guard(ruleLock);
    rule = std::move(r);
}

std::shared_ptr<const TargetRule> probeRule() {
    std::lock_guard guard(ruleLock);
    return rule;
}

std::optional<QString> targetRefusal(const QString& url) {
    // The copy is taken once and the lock released, so the check runs on one rule throughout. With
    // no rule set, nothing is refused.
    const std::shared_ptr<const TargetRule> r = probeRule();
    return r ? r->refusal(url) : std::nullopt;
}

}  // namespace velmora::cli
