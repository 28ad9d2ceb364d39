/*
 * Turns a host and a port into a module URL, or into the reason why they make none.
 * moduleAddress() sorts the host by its shape, in an order that matters: a whole URL first, then
 * brackets, then one colon, then several, and a plain name last. Each shape is checked character
 * by character before it is put into the URL; whether the address really exists or is well formed
 * in every detail is not decided here.
 */
#include "ModuleAddress.h"

#include "ShownValue.h"

namespace velmora::cli {

namespace {

bool isAsciiAlnum(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// ASCII only: letters of other alphabets that look the same do not pass.
bool isNameChar(QChar c) { return isAsciiAlnum(c) || c == u'.' || c == u'-' || c == u'_'; }

bool isIpv6Char(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
           c == u':' || c == u'.';
}

bool all(const QString& text, bool (*allowed)(QChar)) {
    // Without this an empty text would pass, and "fe80::1%" would get a zone with no name.
    if (text.isEmpty()) return false;
    for (const QChar c : text)
        if (!allowed(c)) return false;
    return true;
}

// An IPv6 literal for the brackets of a URL, its zone's "%" written "%25"; nothing when the
// text cannot be one. The HTTP client's parser then decides whether it is a valid address.
std::optional<QString> ipv6InUrl(const QString& literal) {
    // Splits off the zone: "fe80::1%eth0" gives the address "fe80::1" and the zone "eth0", and
    // comes back as "fe80::1%25eth0".
    const qsizetype percent = literal.indexOf(u'%');
    const QString address = percent < 0 ? literal : literal.left(percent);
    if (!address.contains(u':') || !all(address, isIpv6Char)) return std::nullopt;
    if (percent < 0) return address;
    const QString zone = literal.mid(percent + 1);
    if (!all(zone, isNameChar)) return std::nullopt;
    return address + QStringLiteral("%25") + zone;
}

// Cut before it is made fit to show, so a very long argument cannot flood the message.
QString shown(const QString& text) { return shownValue(text.left(64)); }

}  // namespace

ModuleAddress moduleAddress(const QString& host, std::optional<qint64> port, qint64 defaultPort) {
    if (host.isEmpty()) return {{}, QStringLiteral("адрес ЛМ пуст.")};
    if (host.contains(QLatin1String("://"))) {
        // The URL is kept as written, so a separate port would have no place to go and is refused
        // rather than ignored.
        if (port)
            return {{},
                    QStringLiteral("порт задан и в адресе «%1», и ключом -p: оставьте одно.")
                        .arg(shown(host))};
        return {host, {}};
    }
    const QString portText = QString::number(port.value_or(defaultPort));
    if (host.startsWith(u'[')) {
        const std::optional<QString> inner =
            host.endsWith(u']') ? ipv6InUrl(host.mid(1, host.size() - 2)) : std::nullopt;
        if (!inner)
            return {
                {},
                QStringLiteral("«%1» — не адрес IPv6 в квадратных скобках; порт задаёт ключ -p.")
                    .arg(shown(host))};
        return {QStringLiteral("http://[%1]:%2").arg(*inner, portText), {}};
    }
    // An IPv6 address has at least two colons, so a single one means "host:port". This must come
    // before the next check, which takes any colon for IPv6.
    if (host.count(u':') == 1)
        return {{},
                QStringLiteral("«%1»: порт задаёт ключ -p, а -H — только имя или адрес узла "
                               "(или URL целиком, http://адрес:порт).")
                    .arg(shown(host))};
    if (host.contains(u':')) {
        const std::optional<QString> literal = ipv6InUrl(host);
        if (!literal) return {{}, QStringLiteral("«%1» — не адрес IPv6.").arg(shown(host))};
        return {QStringLiteral("http://[%1]:%2").arg(*literal, portText), {}};
    }
    // A leading "-" is an option that took the place of an empty host macro ("-H -w 24h").
    if (!all(host, isNameChar) || host.startsWith(u'-') || host.startsWith(u'.'))
        return {{},
                QStringLiteral("«%1» — не имя узла и не адрес: допустимы латинские буквы, цифры, "
                               "точка, дефис и подчёркивание (или URL целиком, http://…).")
                    .arg(shown(host))};
    return {QStringLiteral("http://%1:%2").arg(host, portText), {}};
}

}  // namespace velmora::cli
