/*
 * Builds the requests a Local Module is sent and turns its answer into values. Answer bytes become
 * text through decodeUtf8OrAnsi or decodeInDeclaredCharset, parseStatusAnswer makes a document of
 * the text, and memberAsText and memberAsInt64 read single members from it. Numbers are rewritten
 * as strings before parsing, so both readers meet them as string values. Unusable JSON or member
 * values end in a null pointer or an empty optional, while an unknown character set throws. The
 * functions keep no state between calls.
 */
#include "LocalModuleApi.h"

#include <QDateTime>
#include <QLocale>
#include <QStringDecoder>
#include <QTimeZone>

#include "platform/AnsiCodePage.h"
#include "platform/CharsetDecoder.h"

namespace velmora {

HttpResponse sendStatusRequest(HttpClient& client, const QString& hostText, QByteArray* bodySink) {
    return client.get(hostText + QLatin1String(kStatusPath), bodySink);
}

HttpResponse sendInitRequest(HttpClient& client, const QString& hostText, const QByteArray& body) {
    return client.post(hostText + QLatin1String(kInitPath), body);
}

namespace {

void appendJsonString(QByteArray& out, const QString& text) {
    static const char hex[] = "0123456789ABCDEF";
    out.append('"');
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        switch (u) {
            case u'"':
                out.append("\\\"");
                break;
            case u'\\':
                out.append("\\\\");
                break;
            case u'/':
                out.append("\\/");
                break;
            case 0x08:
                out.append("\\b");
                break;
            case 0x09:
                out.append("\\t");
                break;
            case 0x0A:
                out.append("\\n");
                break;
            case 0x0C:
                out.append("\\f");
                break;
            case 0x0D:
                out.append("\\r");
                break;
            default:
                if (u < 0x20 || u >= 0x80) {
                    out.append("\\u");
                    out.append(hex[(u >> 12) & 0xF]);
                    out.append(hex[(u >> 8) & 0xF]);
                    out.append(hex[(u >> 4) & 0xF]);
                    out.append(hex[u & 0xF]);
                } else {
                    out.append(static_cast<char>(u));
                }
        }
    }
    out.append('"');
}

// The value between the first "charset=" parameter's blanks and quotes, or a null array.
QByteArray charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0) continue;
        if (param.left(eq).trimmed().compare("charset", Qt::CaseInsensitive) != 0) continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        while (!value.isEmpty() && (value.front() == '"' || value.front() == '\'' ||
                                    value.front() == ' ' || value.front() == '\t'))
            value.remove(0, 1);
        while (!value.isEmpty() && (value.back() == '"' || value.back() == '\'' ||
                                    value.back() == ' ' || value.back() == '\t'))
            value.chop(1);
        // The first charset parameter settles it, even when its value is empty; the caller then
        // treats it like a missing one.
        return value;
    }
    return {};
}

// Passes the stored length, so a string holding an escaped NUL is not cut short there.
QString textOf(const JsonValue& v) {
    return QString::fromUtf8(v.GetString(), static_cast<qsizetype>(v.GetStringLength()));
}

// Takes an optional sign and ASCII digits only: blanks, a fraction or an exponent give nothing, so
// 12.0 and 1e3 are refused although both are whole.
std::optional<qint64> wholeDecimal(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    qsizetype i = 0;
    const bool negative = text[0] == u'-';
    if (text[0] == u'-' || text[0] == u'+') i = 1;
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the 64-bit minimum fits.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Checked before multiplying, because signed overflow is undefined. The division rounds
        // toward zero: for digit 8 the bound is -922337203685477580, from which the step reaches
        // exactly the 64-bit minimum; for digit 9 it is -922337203685477579, so the same value is
        // refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart: 9223372036854775808 without a minus ends up here,
    // and negating it would overflow.
    if (value == std::numeric_limits<qint64>::min()) return std::nullopt;
    return -value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// JSON's number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(const char* p, const char* end) {
    if (p < end && *p == '-') ++p;
    if (p == end || !isDigit(*p)) return false;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (*p++ == '0' && p < end && isDigit(*p)) return false;
    while (p < end && isDigit(*p)) ++p;
    if (p < end && *p == '.') {
        if (++p == end || !isDigit(*p)) return false;
        while (p < end && isDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        if (++p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !isDigit(*p)) return false;
        while (p < end && isDigit(*p)) ++p;
    }
    return p == end;
}

// RapidJSON refuses a number beyond a double's range (1e400, 400 digits) even where it is
// only to keep the number's text. So each number, checked against JSON's grammar here, is
// handed over as a string of the same text: the document then holds just what the
// numbers-as-strings flag gives. Nothing for text that cannot be JSON: a number as a name,
// or a NUL byte, which JSON allows nowhere and RapidJSON would take for the end.
std::optional<QByteArray> numbersAsStrings(const QByteArray& in) {
    if (in.contains('\0')) return std::nullopt;
    QByteArray out;
    out.reserve(in.size() + 64);
    const char* p = in.constData();
    const char* const end = p + in.size();
    auto isNumberByte = [](char c) {
        return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    // Strings are copied whole, numbers gain quotes and other bytes pass unjudged for the parser
    // to check: {"a":-1.5e3} becomes {"a":"-1.5e3"}.
    while (p < end) {
        const char* const start = p;
        // Digits inside a string must stay untouched, so the scan runs to the closing quote and
        // steps over the byte after a backslash, which may itself be a quote. An unclosed string
        // is copied to the end and left for the parser to refuse.
        if (*p == '"') {
            for (++p; p < end && *p != '"'; ++p)
                if (*p == '\\' && p + 1 < end) ++p;
            if (p < end) ++p;
            out.append(start, p - start);
        } else if (*p == '-' || isDigit(*p)) {
            // Nothing of these may follow a number, so the longest run is the whole number.
            while (p < end && isNumberByte(*p)) ++p;
            if (!isJsonNumber(start, p)) return std::nullopt;
            // A number used as a name, as in {1:2}, would become the valid {"1":"2"} once quoted,
            // so a colon after optional white space has to refuse the text here.
            const char* next = p;
            while (next < end && (*next == ' ' || *next == '\t' || *next == '\n' || *next == '\r'))
                ++next;
            if (next < end && *next == ':') return std::nullopt;
            out.append('"').append(start, p - start).append('"');
        } else {
            out.append(*p++);
        }
    }
    return out;
}

}  // namespace

QByteArray initBody(const QString& token) {
    QByteArray body("{\"token\":");
    appendJsonString(body, token);
    body.append('}');
    return body;
}

QByteArray basicCredentials(const QString& profile, const QString& password) {
    const QByteArray credentials = (profile + u':' + password).toUtf8();
    return "Basic " + credentials.toBase64();
}

QString decodeUtf8OrAnsi(const QByteArray& body) {
    // A leading byte-order mark stays in front as a character, as in the ANSI code page.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // Stateless makes a sequence cut off at the end of the body count as an error instead of
    // waiting for more bytes. One bad sequence sends the whole body through the ANSI code page, so
    // the two decodings never mix.
    const QString text = utf8.decode(body);
    return utf8.hasError() ? decodeAnsi(body) : text;
}

// A missing charset, an empty one and utf-8 in any letter case take the UTF-8 path, where invalid
// bytes become replacement characters and raise no error.
QString decodeInDeclaredCharset(const HttpResponse& response) {
    const QByteArray charset = charsetOf(response.header("Content-Type"));
    if (!charset.isEmpty() && charset.compare("utf-8", Qt::CaseInsensitive) != 0) {
        std::optional<QString> text = decodeNamedCharset(charset, response.body);
        if (!text) throw std::runtime_error("unknown character set: " + charset.toStdString());
        return *std::move(text);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return utf8.decode(response.body);
}

// A body with a byte-order mark is refused after decodeUtf8OrAnsi, which keeps the mark, but can
// parse after the UTF-8 path of decodeInDeclaredCharset, which drops it.
std::unique_ptr<JsonDocument> parseStatusAnswer(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // RapidJSON's sized parse would skip a leading byte-order mark; as text it is not JSON.
    if (utf8.startsWith("\xEF\xBB\xBF")) return nullptr;
    const std::optional<QByteArray> json = numbersAsStrings(utf8);
    if (!json) return nullptr;
    auto doc = std::make_unique<JsonDocument>();
    // Iterative: a body nested a million deep cannot overflow the stack.
    constexpr unsigned flags =
        rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    // The parser copies strings into the document, so the document may outlive the local buffers.
    doc->Parse<flags>(json->constData(), static_cast<size_t>(json->size()));
    if (doc->HasParseError()) return nullptr;
    return doc;
}

std::optional<QString> memberAsText(const JsonValue& object, const char* name) {
    // The top value may be an array or a plain string, and FindMember requires an object.
    if (!object.IsObject()) return std::nullopt;
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return std::nullopt;
    const JsonValue& v = it->value;
    if (v.IsString()) return textOf(v);  // numbers arrive here too, as written
    if (v.IsTrue()) return QStringLiteral("true");
    if (v.IsFalse()) return QStringLiteral("false");
    // An empty text says the member is there but null; the empty optional stands for a missing
    // member, an object or an array.
    if (v.IsNull()) return QString();
    return std::nullopt;
}

std::optional<qint64> memberAsInt64(const JsonValue& object, const char* name) {
    if (!object.IsObject()) return std::nullopt;
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return std::nullopt;
    const JsonValue& v = it->value;
    // Numbers arrive as strings too, so 5 and "5" read alike. Null gives nothing here, unlike in
    // memberAsText.
    if (v.IsString()) return wholeDecimal(textOf(v));
    if (v.IsTrue()) return 1;
    if (v.IsFalse()) return 0;
    return std::nullopt;
}

QString timeSeparatorOf(const QString& timeFormat) {
    // Letters outside quotes are fields; text in single quotes is literal, '' a quote.
    const auto isHour = [](QChar c) { return c == u'h' || c == u'H'; };
    bool quoted = false;
    qsizetype i = 0;
    const qsizetype n = timeFormat.size();
    for (; i < n; ++i) {
        const QChar c = timeFormat.at(i);
        if (c == u'\'') quoted = !quoted;
        if (!quoted && isHour(c)) break;
    }
    while (i < n && isHour(timeFormat.at(i))) ++i;
    QString separator;
    quoted = false;
    // Collects everything from the end of the hour field to the next unquoted letter, which starts
    // another field. HH 'h' mm gives a blank, h and a blank; a format without an hour field leaves
    // i at n, and the result falls back to a colon.
    for (; i < n; ++i) {
        const QChar c = timeFormat.at(i);
        if (c == u'\'') {
            if (i + 1 < n && timeFormat.at(i + 1) == u'\'') {
                separator += c;
                ++i;
            } else {
                quoted = !quoted;
            }
            continue;
        }
        if (!quoted && c.isLetter()) break;
        separator += c;
    }
    return separator.isEmpty() ? QStringLiteral(":") : separator;
}

QString userTimeSeparator() {
    return timeSeparatorOf(QLocale::system().timeFormat(QLocale::ShortFormat));
}

std::optional<QString> formatLastSync(qint64 milliseconds) {
    return formatLastSync(milliseconds, userTimeSeparator());
}

std::optional<QString> formatLastSync(qint64 milliseconds, const QString& timeSeparator) {
    // 0001-01-01T00:00:00.000Z .. 9999-12-31T23:59:59.999Z; checked before Qt does any
    // arithmetic on the value, which it does not guard against overflow.
    constexpr qint64 first = -62135596800000LL;
    constexpr qint64 last = 253402300799999LL;
    if (milliseconds < first || milliseconds > last) return std::nullopt;
    const QDateTime instant = QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc());
    if (!instant.isValid()) return std::nullopt;
    const int year = instant.date().year();
    if (year < 1 || year > 9999) return std::nullopt;
    const QTime time = instant.time();
    const auto digits = [](int value, int width) {
        return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
    };
    // The time is joined by hand because a separator may hold letters or quotes, which a format
    // string would read as fields. With a colon as separator, 0 gives 01.01.1970  00:00:00.000.
    return instant.date().toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral("  ") +
           digits(time.hour(), 2) + timeSeparator + digits(time.minute(), 2) + timeSeparator +
           digits(time.second(), 2) + QLatin1Char('.') + digits(time.msec(), 3);
}

}  // namespace velmora
