/*
 * Turns the data of a failed request into the Russian text shown to the user. networkFailureText
 * first prepares the address and the detail for display, then picks the wording by cause; the
 * small helpers supply wording that depends on the limit that was passed or is kept apart from the
 * switch. Many causes append kDetails and a detail, while those whose first line says it all, such
 * as Cancelled or OutOfMemory, return that line alone.
 */
#include "NetworkFailureText.h"

#include <QTextBoundaryFinder>

#include "HttpClient.h"
#include "LocalModuleApi.h"
#include "Text.h"

namespace velmora {

namespace {

const QString kDetails = QStringLiteral("\r\nПодробности: ");

// A message box wraps its text where Qt's line breaking allows, inside an address too
// ("http://" | "lm-" | "kassa1:" | "5995"). A word joiner at each of those places keeps the
// address on one line; it is invisible and, unlike U+2011, needs no glyph of the font.
QString unbroken(const QString& typed) {
    // Capping comes first, so the finder's positions refer to the very string that the loop
    // copies.
    const QString address = cappedForShow(typed);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, address);
    QString out;
    // At most one joiner goes in front of each character, so twice the length is enough.
    out.reserve(address.size() * 2);
    for (qsizetype i = 0; i < address.size(); ++i) {
        // The start of the text counts as a boundary too, but there is nothing before it to hold
        // together.
        if (i > 0) {
            finder.setPosition(i);
            if (finder.isAtBoundary()) out += QChar(0x2060);
        }
        out += address[i];
    }
    return out;
}

// First lines that several causes share.
QString tooLargeText(const QString& address) {
    return QStringLiteral(
               "ЛМ по адресу %1 прислал слишком большой ответ. Вероятно, по этому адресу "
               "работает другая программа: проверьте адрес и порт.")
        .arg(address);
}

// Serves both NotHttp and UnaskedEncoding, which differ only in the detail that follows.
QString notTheModuleText(const QString& address) {
    return QStringLiteral(
               "По адресу %1 отвечает не ЛМ: ответ пришёл не по протоколу HTTP. Проверьте "
               "адрес и порт.")
        .arg(address);
}

// For the client's own bounds the detail is worded here from the constants in HttpClient.h, so the
// text follows a change of those limits.
QString tooLargeDetail(FailureLimit limit, const QString& transportDetail) {
    switch (limit) {
        case FailureLimit::BodyBytes:
            return QStringLiteral("ответ длиннее %1 байт.").arg(kMaxAnswerBodyBytes);
        case FailureLimit::HeaderBlock:
            // Chaining arg is harmless with numbers, since an inserted number cannot bring in a
            // new placeholder.
            return QStringLiteral("заголовки ответа длиннее %1 строк или %2 байт.")
                .arg(kMaxAnswerHeaderLines)
                .arg(kMaxAnswerHeaderBytes);
        default:
            return transportDetail;  // the transport's own bound: one header line over 100 KiB
    }
}

// Idle and total time-outs are worded with the seconds that ran out: IdleTime with limitSeconds 30
// says that no byte passed for 30 s. A connect time-out, or no stated limit, keeps the transport's
// words.
QString timedOutDetail(const NetworkFailureData& f, const QString& transportDetail) {
    switch (f.limit) {
        case FailureLimit::IdleTime:
            return QStringLiteral("%1 с подряд по соединению не прошло ни одного байта.")
                .arg(f.limitSeconds);
        case FailureLimit::TotalTime:
            return QStringLiteral("запрос не уложился в %1 с, отведённые на весь запрос.")
                .arg(f.limitSeconds);
        default:
            return transportDetail;
    }
}

}  // namespace

QString networkFailureText(const NetworkFailureData& f) {
    const QString a = unbroken(f.address);
    QString detail = cappedForShow(f.detail);
    // The host may appear inside the transport's words as well and gets the same joiners there.
    // The check for an empty host matters: replacing an empty string would insert text around
    // every character.
    if (!f.host.isEmpty()) detail.replace(f.host, unbroken(f.host));
    switch (f.cause) {
        case FailureCause::Cancelled:
            return QStringLiteral("Запрос отменён.");
        case FailureCause::NoScheme:
            // The admin's own host with http:// in front where it looks like a host and a
            // port; anything else typed there (a password in the wrong field, say) stays out.
            return QStringLiteral(
                       "В адресе ЛМ не хватает http://. Укажите адрес в виде "
                       "http://адрес:порт, например %1.")
                .arg(f.address.isEmpty() ? unbroken(QLatin1String(kDefaultHostText)) : a);
        case FailureCause::UnsupportedScheme:
            // Here the detail is the scheme as typed, which can be any length, so it is cut to 32
            // characters. The arg call binds to the last literal only; ftp is shown as «ftp».
            return QStringLiteral(
                       "Адрес ЛМ должен начинаться с http:// (или https://). Укажите адрес в "
                       "виде http://адрес:порт.") +
                   kDetails +
                   QStringLiteral("схема «%1» не поддерживается.").arg(f.detail.left(32));
        case FailureCause::MalformedUrl:
            return QStringLiteral(
                       "Адрес ЛМ записан с ошибкой. Проверьте его: нужен вид "
                       "http://адрес:порт, без пробелов и лишних знаков.") +
                   kDetails + detail;
        case FailureCause::CredentialsInHost:
            // Names no part of what was typed before the "@": it may be a password.
            return QStringLiteral(
                       "В адресе ЛМ не должно быть имени пользователя и пароля. Укажите адрес "
                       "в виде %1, а учётные данные ЛМ — в полях ПРОФИЛЬ и ПАРОЛЬ.")
                .arg(a);
        // Names the host alone, without scheme or port, because only the name lookup failed.
        case FailureCause::UnknownHost:
            return QStringLiteral(
                       "Компьютер «%1» не найден в сети. Проверьте имя компьютера в адресе ЛМ "
                       "или укажите вместо имени его числовой адрес, например 192.168.1.10.")
                       .arg(unbroken(f.host)) +
                   kDetails + detail;
        case FailureCause::NotListening:
            // In this and the similar cases arg fills the first line before the detail is
            // appended, so a %1 that happens to stand in the detail is not taken for a
            // placeholder.
            return QStringLiteral(
                       "Не удалось подключиться к ЛМ по адресу %1. Проверьте, что ЛМ запущен и "
                       "что адрес и порт указаны верно.")
                       .arg(a) +
                   kDetails + detail;
        case FailureCause::TimedOut:
            // connected separates a module that accepted the connection but did not answer in time
            // from one that was never reached, since the advice differs. The parentheses let the
            // single arg call fill whichever text was chosen.
            return (f.connected
                        ? QStringLiteral("ЛМ по адресу %1 не прислал ответ вовремя. Возможно, ЛМ "
                                         "занят или завис: повторите запрос позже, а если не "
                                         "поможет, перезапустите ЛМ.")
                        : QStringLiteral("ЛМ по адресу %1 не ответил на подключение вовремя. "
                                         "Проверьте адрес и что компьютер с ЛМ включён и "
                                         "доступен по сети."))
                       .arg(a) +
                   kDetails + timedOutDetail(f, detail);
        case FailureCause::ConnectionCut:
            return QStringLiteral(
                       "Соединение с ЛМ по адресу %1 прервалось до конца ответа. Повторите "
                       "запрос; если ошибка повторится, перезапустите ЛМ.")
                       .arg(a) +
                   kDetails + detail;
        case FailureCause::NotHttp:
            return notTheModuleText(a) + kDetails + detail;
        // The transport's detail is left out in favour of a fixed explanation of the unrequested
        // coding.
        case FailureCause::UnaskedEncoding:
            return notTheModuleText(a) + kDetails +
                   QStringLiteral(
                       "ответ пришёл сжатым (Transfer-Encoding), хотя программа сжатия не "
                       "запрашивала.");
        // The limit goes along with the detail, because only the limit tells whether a bound of
        // the client or one of the transport was passed.
        case FailureCause::TooLarge:
            return tooLargeText(a) + kDetails + tooLargeDetail(f.limit, detail);
        case FailureCause::OutOfMemory:
            return QStringLiteral(
                       "Не хватило памяти, чтобы принять ответ ЛМ по адресу %1. Закройте лишние "
                       "программы и повторите запрос.")
                .arg(a);
        // Kept apart from Tls because the cause is known here, so the text can tell the user
        // outright to switch to http, which the Tls text offers only as one possibility.
        case FailureCause::HttpsToPlainHttp:
            return QStringLiteral(
                       "ЛМ по адресу %1 не отвечает по https: вероятно, он работает по http. "
                       "Укажите адрес, начиная с http:// вместо https://.")
                       .arg(a) +
                   kDetails + detail;
        case FailureCause::Tls:
            return QStringLiteral(
                       "Не удалось установить защищённое соединение с ЛМ по адресу %1. Если ЛМ "
                       "работает по http, укажите адрес с http://, иначе проверьте сертификат "
                       "ЛМ.")
                       .arg(a) +
                   kDetails + detail;
        case FailureCause::AddressNotAllowed:
            // Both values go into one arg call, which fills the placeholders in a single pass.
            // With chained calls, a %2 inside the address would be replaced by the host.
            return QStringLiteral(
                       "Подключение к ЛМ по адресу %1 запрещено: «%2» указывает на адрес вне "
                       "разрешённых сетей. Подключение не открывалось.")
                .arg(a, unbroken(f.host));
        // Breaks out to the general text below, which also covers a value outside the enum, so
        // every path returns a message.
        case FailureCause::Other:
            break;
    }
    return QStringLiteral(
               "Не удалось выполнить запрос к ЛМ по адресу %1. Проверьте адрес и что ЛМ "
               "запущен, затем повторите запрос.")
               .arg(a) +
           kDetails + detail;
}

}  // namespace velmora
