#pragma once

#include <rapidjson/document.h>

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include "HttpClient.h"

namespace velmora {

// The host text the window starts with: scheme http, address 127.0.0.1, port 5995.
inline constexpr char kDefaultHostText[] = "http://127.0.0.1:5995";

inline constexpr char kStatusPath[] = "/api/v2/status";
inline constexpr char kInitPath[] = "/api/v2/init";

// The status request: host text + path by plain concatenation. With a sink the body is
// collected there (the commands); without one it stays in the response (the probe).
HttpResponse sendStatusRequest(HttpClient& client, const QString& hostText,
                               QByteArray* bodySink = nullptr);
// The initialisation request; the caller has prepared the client and set Authorization.
HttpResponse sendInitRequest(HttpClient& client, const QString& hostText, const QByteArray& body);

// {"token":"..."} with the peer's escapes: solidus escaped, all outside ASCII as \uXXXX.
QByteArray initBody(const QString& token);
// "Basic " + Base64 of UTF-8 "profile:password", one line.
QByteArray basicCredentials(const QString& profile, const QString& password);

// The commands' conversion of the body they collected: UTF-8 when the bytes are valid
// UTF-8, else the ANSI code page. A byte-order mark stays in front as a character.
QString decodeUtf8OrAnsi(const QByteArray& body);

// The probe's conversion: the charset that Content-Type names when it is not UTF-8, else
// UTF-8 with a leading byte-order mark skipped. A charset the system does not know throws
// std::runtime_error, which is not a network failure.
QString decodeInDeclaredCharset(const HttpResponse& response);

using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>>;
using JsonValue = JsonDocument::ValueType;

// One JSON value with white space around it allowed; nothing for anything else.
// Numbers keep their written text (they come back as strings).
std::unique_ptr<JsonDocument> parseStatusAnswer(const QString& text);

// The member readers: the first member of exactly that name.
// Text: strings and numbers as written, true/false, null as empty; fails otherwise.
std::optional<QString> memberAsText(const JsonValue& object, const char* name);
// Integer: a whole decimal number in 64 bits (from a string or a number's text), true 1,
// false 0; fails otherwise.
std::optional<qint64> memberAsInt64(const JsonValue& object, const char* name);

// "dd.mm.yyyy  hh:nn:ss.zzz" of the instant that many milliseconds after the epoch, in UTC;
// nothing when the year falls outside 1..9999. Each colon is the time separator given, by
// default the user's (userTimeSeparator).
std::optional<QString> formatLastSync(qint64 milliseconds);
std::optional<QString> formatLastSync(qint64 milliseconds, const QString& timeSeparator);

// The time separator of the user's regional settings (QLocale::system(): on Windows the
// regional setting, elsewhere the LC_TIME locale): the text between the hours and the
// minutes of its short time format.
QString userTimeSeparator();
// That text of a short time format in Qt's notation ("HH:mm", "H.mm", "HH 'h' mm"); ":"
// when there is none.
QString timeSeparatorOf(const QString& timeFormat);

}  // namespace velmora
