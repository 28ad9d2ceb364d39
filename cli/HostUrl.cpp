#include "HostUrl.h"

#include <algorithm>

#include "HttpClient.h"
#include "ModuleProbe.h"
#include "NetworkFailureText.h"

namespace velmora::cli {

namespace {

// C0, DEL and C1: none belongs in an address, and a NUL would end the text libcurl reads.
std::optional<char16_t> firstControl(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) return c.unicode();
    return std::nullopt;
}

}  // namespace

std::optional<QString> urlProblem(const QString& url) {
    // The Status command's own words for an empty host.
    if (url.isEmpty()) return QStringLiteral("Не указан хост.");
    // Before the client's parser sees it: what it reads would not be what was checked.
    if (const std::optional<char16_t> c = firstControl(url))
        return QStringLiteral(
                   "В адресе ЛМ есть управляющий символ U+%1. Укажите адрес в виде "
                   "http://адрес:порт.")
            .arg(QString::number(*c, 16).toUpper().rightJustified(4, u'0'));
    if (const std::optional<NetworkFailureData> refused = refusedUrl(url))
        return plainText(networkFailureText(*refused));
    // The client has parsed it, so "://" is there and the authority is what follows it, up
    // to the first of "/?#" (user-info was refused above).
    const qsizetype authorityStart = url.indexOf(QLatin1String("://")) + 3;
    qsizetype rest = url.size();
    for (const QChar c : {u'/', u'?', u'#'}) {
        const qsizetype at = url.indexOf(c, authorityStart);
        if (at >= 0) rest = std::min(rest, at);
    }
    const QString address = url.left(rest);
    const QString tail = url.mid(rest);
    if (tail.isEmpty() || tail == QLatin1String("/")) return std::nullopt;
    const qsizetype query = tail.indexOf(u'?');
    const qsizetype fragment = tail.indexOf(u'#');
    const qsizetype pathEnd =
        std::min(query < 0 ? tail.size() : query, fragment < 0 ? tail.size() : fragment);
    const QString path = tail.left(pathEnd);
    if (!path.isEmpty() && path != QLatin1String("/"))
        return QStringLiteral(
                   "В адресе ЛМ не должно быть пути: путь к ЛМ программа добавляет сама. "
                   "Укажите адрес в виде %1.")
            .arg(address);
    if (query >= 0 && (fragment < 0 || query < fragment))
        return QStringLiteral(
                   "В адресе ЛМ не должно быть параметров запроса (после «?»). Укажите адрес "
                   "в виде %1.")
            .arg(address);
    return QStringLiteral(
               "В адресе ЛМ не должно быть фрагмента (после «#»). Укажите адрес в виде %1.")
        .arg(address);
}

QString moduleBase(const QString& url) { return url.endsWith(u'/') ? url.chopped(1) : url; }

}  // namespace velmora::cli
