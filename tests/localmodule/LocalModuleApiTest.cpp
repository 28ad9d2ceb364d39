/*
 * Checks the text conversions around a local module's API by comparing results with fixed expected
 * values. On the request side it covers the JSON body that carries the token and the Basic
 * credentials header. On the answer side the path is bytes to text, text to a parsed document or
 * null, and document to a member read as text or as a 64-bit integer, with one more step from
 * milliseconds to a UTC time string. The tests share no state and can run in any order. Most walk
 * a table of cases and name the current one with SCOPED_TRACE, so a failure tells which input
 * broke.
 */
#include <gtest/gtest.h>

#include "LocalModuleApi.h"

using namespace velmora;

namespace {

// The body is compared byte for byte, so the choice of escapes matters as well as their meaning:
// the slash is escaped, hex digits are upper case, and DEL (0x7F) goes out raw. A JSON-equivalent
// body with other escapes would fail here.
TEST(InitBody, EscapesAsThePeerReadsIt) {
    struct Case {
        QString token;
        QByteArray body;
    };
    // The explicit length 4 is needed because that string starts with U+0000, which would
    // otherwise end it at once. Characters above U+FFFF become a surrogate pair: U+1F600 minus
    // 0x10000 is 0xF600, whose upper ten bits give D83D and lower ten DE00. A null token yields an
    // empty string, not a missing member.
    const Case cases[] = {
        {QStringLiteral("abc-123_XYZ.~"), R"({"token":"abc-123_XYZ.~"})"},
        {QStringLiteral("a\"b\\c/d"), R"({"token":"a\"b\\c\/d"})"},
        {QString::fromUtf16(u"\b\t\n\f\r"), R"({"token":"\b\t\n\f\r"})"},
        {QString::fromUtf16(u"\u0000\u0001\u001f\u007f", 4), R"({"token":"\u0000\u0001\u001F)"
                                                             "\x7f"
                                                             R"("})"},
        {QStringLiteral("Токен"), R"({"token":"\u0422\u043E\u043A\u0435\u043D"})"},
        {QString::fromUtf16(u"\u00a0\uffff"), R"({"token":"\u00A0\uFFFF"})"},
        {QString::fromUtf16(u"\U0001F600"), R"({"token":"\uD83D\uDE00"})"},
        {QString(), R"({"token":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        const QByteArray body = initBody(c.token);
        EXPECT_EQ(body, c.body);
        for (char ch : body) EXPECT_GE(static_cast<unsigned char>(ch), 0) << "ASCII only";
        // The cast matters where char is signed: a byte such as 0xD0 would be negative there and
        // slip under 0x80.
        for (char ch : body) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    }
}

TEST(BasicCredentials, Utf8Base64OnOneLine) {
    EXPECT_EQ(basicCredentials(QStringLiteral("admin"), QStringLiteral("secret")),
              "Basic YWRtaW46c2VjcmV0");
    // Cyrillic goes as UTF-8 before Base64.
    EXPECT_EQ(basicCredentials(QStringLiteral("Профиль"), QStringLiteral("пароль")),
              "Basic " + QStringLiteral("Профиль:пароль").toUtf8().toBase64());
    // A null password still leaves the colon in place: the bytes D1 8F 3A encode to exactly 0Y86.
    EXPECT_EQ(basicCredentials(QStringLiteral("я"), QString()), "Basic 0Y86");
    // More than 57 bytes would wrap at 76 characters in MIME Base64; ours stays one line.
    const QString longProfile(60, u'p');
    const QByteArray header = basicCredentials(longProfile, QStringLiteral("pw"));
    // The 6 is the length of "Basic " with its space, which mid(6) below cuts off as well.
    EXPECT_GT(header.size(), 6 + 76);
    // The line-break checks can't be left to the round trip below, since fromBase64 by default
    // skips characters outside its alphabet and would decode a wrapped header just as well.
    EXPECT_FALSE(header.contains('\n'));
    EXPECT_FALSE(header.contains('\r'));
    EXPECT_EQ(QByteArray::fromBase64(header.mid(6)), longProfile.toUtf8() + ":pw");
}

TEST(BodyText, CollectedBodyConversion) {
    const QByteArray cyrillicUtf8 = QStringLiteral("{\"inn\":\"ИНН\"}").toUtf8();
    EXPECT_EQ(decodeUtf8OrAnsi(cyrillicUtf8), QStringLiteral("{\"inn\":\"ИНН\"}"));
    // Not valid UTF-8: the ANSI code page (Windows-1251 here).
    EXPECT_EQ(decodeUtf8OrAnsi("{\"inn\":\"\xc8\xcd\xcd\"}"), QStringLiteral("{\"inn\":\"ИНН\"}"));
    // A byte-order mark stays in front of the object as a character.
    EXPECT_EQ(decodeUtf8OrAnsi("\xef\xbb\xbf{}"), QChar(0xFEFF) + QStringLiteral("{}"));
    // The kept mark is not JSON white space, so the same bytes that decode without error give no
    // document. decodeInDeclaredCharset, tested next, drops the mark instead.
    EXPECT_EQ(parseStatusAnswer(decodeUtf8OrAnsi("\xef\xbb\xbf{}")), nullptr);
}

TEST(BodyText, AnswersOwnConversion) {
    // A null contentType leaves the header out altogether, which is how the first case below
    // covers an answer that declares no type.
    auto response = [](const QByteArray& contentType, const QByteArray& body) {
        HttpResponse r;
        if (!contentType.isNull()) r.headers.append({"Content-Type", contentType});
        r.body = body;
        return r;
    };
    const QString expected = QStringLiteral("{\"inn\":\"ИНН\"}");
    struct Case {
        QByteArray contentType;
        QByteArray body;
    };
    // UTF-8 applies when there is no header or no charset in it. The parameter name is matched
    // without regard to case, may follow other parameters, and its value may have double or single
    // quotes and spaces around it. The two single-byte sets encode the same letters differently,
    // C8 CD CD against E9 EE EE, so picking the wrong one shows up in the text.
    const Case cases[] = {
        {QByteArray(), expected.toUtf8()},
        {"application/json", "\xef\xbb\xbf" + expected.toUtf8()},  // BOM skipped
        {"application/json; charset=UTF-8", expected.toUtf8()},
        {"application/json; charset=windows-1251", "{\"inn\":\"\xc8\xcd\xcd\"}"},
        {"application/json;CharSet=\"koi8-r\"", "{\"inn\":\"\xe9\xee\xee\"}"},
        {"text/plain; format=flowed; charset= 'cp1251' ", "{\"inn\":\"\xc8\xcd\xcd\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType.toStdString());
        EXPECT_EQ(decodeInDeclaredCharset(response(c.contentType, c.body)), expected);
    }
    // An unknown charset fails, and not as a network failure, which the commands would show.
    try {
        // Returning at all is a failure here. The NetworkFailure handler stands before the general
        // one so that a failure of that kind is reported even if it also counts as a
        // std::runtime_error.
        decodeInDeclaredCharset(response("application/json; charset=x-no-such-set", "{}"));
        ADD_FAILURE() << "an unknown charset decoded";
    } catch (const NetworkFailure&) {
        ADD_FAILURE() << "an unknown charset failed as a network failure";
    } catch (const std::runtime_error&) {
    }
}

TEST(StatusAnswerParse, OneJsonValueOrNothing) {
    // The top level need not be an object. The text null also gives a document, so a null pointer
    // means only that parsing failed.
    const QString good[] = {QStringLiteral("{}"), QStringLiteral(" \t\r\n{\"a\":1}\n "),
                            QStringLiteral("[1]"), QStringLiteral("\"s\""), QStringLiteral("null")};
    for (const QString& text : good) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_NE(parseStatusAnswer(text), nullptr);
    }
    // Empty and blank text count as failures, and so does a second value after the first. The
    // no-break space U+00A0 is refused because JSON white space is just space, tab, line feed and
    // carriage return.
    const QString bad[] = {QString(),
                           QStringLiteral("  "),
                           QStringLiteral("{} x"),
                           QStringLiteral("{}{}"),
                           QStringLiteral("<html>404</html>"),
                           QStringLiteral("{\"a\":}"),
                           QString::fromUtf16(u"\u00a0{}")};
    for (const QString& text : bad) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(parseStatusAnswer(text), nullptr);
    }
    // Nested a million deep: no stack overflow, just a value.
    const QString deep = QString(1000000, u'[') + QString(1000000, u']');
    EXPECT_NE(parseStatusAnswer(deep), nullptr);
}

// A number beyond a double's range is well-formed JSON: it parses and keeps its written
// text, wherever it stands; the rest of the answer reads as usual.
TEST(StatusAnswerParse, NumbersOfAnySizeKeepTheirText) {
    // 400 nines are close to 1e400, while the largest double is about 1.8e308.
    const QString digits(400, u'9');
    struct Case {
        QString text;
        const char* name;
        std::optional<QString> asText;
        std::optional<qint64> asInt;
    };
    // Going through a double would turn 1e400 into infinity and 0.1e-400 into zero, so the
    // expected text shows that the source characters are kept. The oversized numbers nested under
    // "x" must not disturb the plain 5 after them. The last two cases put escaped quotes next to
    // digits: taking \" for the end of a string would expose 12, or the 1 in the name, as a
    // number.
    const Case cases[] = {
        {QStringLiteral(R"({"lastSync":1e400})"), "lastSync", QStringLiteral("1e400"), {}},
        {QStringLiteral(R"({"lastSync":-1e400})"), "lastSync", QStringLiteral("-1e400"), {}},
        {QStringLiteral(R"({"lastSync":1e309})"), "lastSync", QStringLiteral("1e309"), {}},
        {QStringLiteral(R"({"lastSync":1E+400})"), "lastSync", QStringLiteral("1E+400"), {}},
        {QStringLiteral(R"({"lastSync":0.1e-400})"), "lastSync", QStringLiteral("0.1e-400"), {}},
        {QStringLiteral(R"({"lastSync":)") + digits + u'}', "lastSync", digits, {}},
        {QStringLiteral(R"({"lastSync":-)") + digits + u'}', "lastSync", u'-' + digits, {}},
        {QStringLiteral(R"({"n" : -0.0e-0 })"), "n", QStringLiteral("-0.0e-0"), {}},
        {QStringLiteral(R"({"x":[1e400,{"y":1e999}],"lastSync":5})"), "lastSync",
         QStringLiteral("5"), 5},
        {QStringLiteral(R"({"d":1e400,"d":"second"})"), "d", QStringLiteral("1e400"), {}},
        // Digits and quotes inside strings stay as they are.
        {QStringLiteral(R"({"s":"1e400 \" \\\" 12","n":1})"),
         "s",
         QStringLiteral(R"(1e400 " \" 12)"),
         {}},
        {QStringLiteral(R"({"a\"1":-2})"), "a\"1", QStringLiteral("-2"), -2},
    };
    for (const Case& c : cases) {
        // Some cases run past 400 characters, so the trace shows only the start.
        SCOPED_TRACE(c.text.left(80).toStdString());
        const auto doc = parseStatusAnswer(c.text);
        // ASSERT rather than EXPECT, because the document is dereferenced next; a failure ends the
        // whole test, not just this case.
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(memberAsText(*doc, c.name), c.asText);
        EXPECT_EQ(memberAsInt64(*doc, c.name), c.asInt);
    }
    const auto top = parseStatusAnswer(QStringLiteral("1e400"));
    ASSERT_NE(top, nullptr);
    EXPECT_FALSE(top->IsObject());
    // Two million deep around such a number: no stack overflow.
    const QString deep = QString(2000000, u'[') + QStringLiteral("1e400") + QString(2000000, u']');
    EXPECT_NE(parseStatusAnswer(deep), nullptr);
}

// Anything but white space after the value, a NUL byte included, and every malformed
// number leaves no value.
TEST(StatusAnswerParse, NulAndMalformedNumbersAreNotJson) {
    // QByteArrayLiteral takes its size from the literal, so bytes after a NUL stay in the array.
    // The parser has to go by length: stopping at the first NUL would see a valid {} in the first
    // case.
    const QString bad[] = {
        QString::fromUtf8(QByteArrayLiteral("{}\0")),
        QString::fromUtf8(QByteArrayLiteral("{\"status\":\"x\"}\0junk")),
        QString::fromUtf8(QByteArrayLiteral("{\"version\":\"1\"}\0 garbage ]]]{")),
        QString::fromUtf8(QByteArrayLiteral("\0{}")),
        QString::fromUtf8(QByteArrayLiteral("{} \0")),
        QString::fromUtf8(QByteArrayLiteral("{\"a\":\"b\0c\"}")),  // a raw NUL inside a string
        QStringLiteral(R"({"a":01})"),
        QStringLiteral(R"({"a":1.})"),
        QStringLiteral(R"({"a":.5})"),
        QStringLiteral(R"({"a":-})"),
        QStringLiteral(R"({"a":1e})"),
        QStringLiteral(R"({"a":1e+})"),
        QStringLiteral(R"({"a":+1})"),
        QStringLiteral(R"({"a":--1})"),
        QStringLiteral(R"({"a":1.5.5})"),
        QStringLiteral(R"({"a":0x10})"),
        QStringLiteral(R"({"a":1x})"),
        QStringLiteral(R"({"a":1"b"})"),
        QStringLiteral(R"([1 2])"),
        QStringLiteral(R"({1:2})"),  // a number is no name
        QStringLiteral(R"({"a":{2 :3}})"),
        QStringLiteral(R"([1:2])"),
        QStringLiteral(R"([1e400,])"),
        QStringLiteral(R"({"a":NaN})"),
        QStringLiteral(R"({"a":-Infinity})"),
        QStringLiteral(R"({"a":"x\"})"),  // the quote is escaped: no end
        QStringLiteral(R"({"a":1e400} 1)"),
    };
    for (const QString& text : bad) {
        // Makes the NUL visible, since otherwise the trace could look like valid JSON.
        SCOPED_TRACE(text.toUtf8().replace('\0', "<NUL>").toStdString());
        EXPECT_EQ(parseStatusAnswer(text), nullptr);
    }
}

TEST(StatusAnswerMembers, TextConversion) {
    const auto doc = parseStatusAnswer(QStringLiteral(
        R"({"s":"ready","n":1.50e+3,"i":-0,"t":true,"f":false,"z":null,"o":{},"a":[],)"
        R"("d":"first","d":"second","nul":"a\u0000b"})"));
    ASSERT_NE(doc, nullptr);
    struct Case {
        const char* name;
        std::optional<QString> text;
    };
    // A JSON null gives a present but empty text, whereas objects, arrays and absent names give no
    // value. Names are case-sensitive, the first of two equal names wins, and a number keeps its
    // spelling, so 1.50e+3 is not turned into 1500. The length 3 keeps the NUL in the middle of
    // the last text.
    const Case cases[] = {
        {"s", QStringLiteral("ready")},
        {"n", QStringLiteral("1.50e+3")},
        {"i", QStringLiteral("-0")},
        {"t", QStringLiteral("true")},
        {"f", QStringLiteral("false")},
        {"z", QString()},
        {"o", std::nullopt},
        {"a", std::nullopt},
        {"missing", std::nullopt},
        {"S", std::nullopt},
        {"d", QStringLiteral("first")},
        {"nul", QString::fromUtf16(u"a\u0000b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memberAsText(*doc, c.name), c.text);
    }
}

TEST(StatusAnswerMembers, IntegerConversion) {
    const auto doc = parseStatusAnswer(QStringLiteral(
        R"({"n":1700000012345,"s":"1700000012345","neg":-1500,"max":9223372036854775807,)"
        R"("min":-9223372036854775808,"over":9223372036854775808,"frac":1.5,"exp":1e3,)"
        R"("blank":" 1","empty":"","t":true,"f":false,"z":null,"o":{},"plus":"+7","hex":"0x10"})"));
    ASSERT_NE(doc, nullptr);
    struct Case {
        const char* name;
        std::optional<qint64> value;
    };
    // Strings of decimal digits are read like numbers, with a leading plus allowed but not a
    // leading space or hex. The form counts as well as the value: 1e3 is whole yet gives nothing.
    // "over" is 2^63, one past the maximum, and must give nothing rather than wrap or clamp. Null
    // gives no integer, although memberAsText returns an empty text for it.
    const Case cases[] = {
        {"n", 1700000012345LL},
        {"s", 1700000012345LL},
        {"neg", -1500},
        {"max", std::numeric_limits<qint64>::max()},
        {"min", std::numeric_limits<qint64>::min()},
        {"over", std::nullopt},
        {"frac", std::nullopt},
        {"exp", std::nullopt},
        {"blank", std::nullopt},
        {"empty", std::nullopt},
        {"t", 1},
        {"f", 0},
        {"z", std::nullopt},
        {"o", std::nullopt},
        {"plus", 7},
        {"hex", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memberAsInt64(*doc, c.name), c.value);
    }
}

TEST(LastSync, FormatsInUtcWithMilliseconds) {
    struct Case {
        qint64 ms;
        std::optional<QString> text;
    };
    // Negative times round down to the second: -1500 ms is -2 s plus 500 ms, hence 23:59:58.500 on
    // the day before the epoch. Both ends of the range are tested one millisecond apart, so years
    // 1 to 9999 are formatted and the nearest values outside give nothing. Date and time are
    // separated by two spaces.
    const Case cases[] = {
        {0, QStringLiteral("01.01.1970  00:00:00.000")},
        {1700000012345LL, QStringLiteral("14.11.2023  22:13:32.345")},
        {-1500, QStringLiteral("31.12.1969  23:59:58.500")},
        {253402300799999LL, QStringLiteral("31.12.9999  23:59:59.999")},
        {253402300800000LL, std::nullopt},  // year 10000
        {-62135596800000LL, QStringLiteral("01.01.0001  00:00:00.000")},
        {-62135596800001LL, std::nullopt},  // before year 1
        {std::numeric_limits<qint64>::max(), std::nullopt},
        {std::numeric_limits<qint64>::min(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(formatLastSync(c.ms), c.text);
    }
}

}  // namespace
