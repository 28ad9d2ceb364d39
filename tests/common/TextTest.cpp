#include <gtest/gtest.h>

#include "Text.h"
#include "platform/AnsiCodePage.h"

using namespace velmora;

namespace {

TEST(TrimmedText, RemovesCodesUpToBlankAtBothEndsOnly) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("  a b  "), QStringLiteral("a b")},
        {QString::fromUtf16(u"\t\r\n\u0001x\u0000", 6), QStringLiteral("x")},
        {QString::fromUtf16(u"\u00a0x\u00a0"),
         QString::fromUtf16(u"\u00a0x\u00a0")},  // no-break space stays
        {QStringLiteral(" \t "), QString()},
        {QString(), QString()},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimmedText(in), out);
}

// What a report value or a reason phrase shows: 1024 characters, then "…"; a character
// outside the BMP at the cut goes whole or not at all.
TEST(CappedForShow, KeepsUpTo1024CharactersThenAnEllipsis) {
    const QString emoji = QString::fromUtf16(u"\U0001F600");
    const QString ellipsis(QChar(0x2026));
    const std::tuple<const char*, QString, QString> cases[] = {
        {"short", QStringLiteral("Not Found"), QStringLiteral("Not Found")},
        {"exactly the cap", QString(1024, u'x'), QString(1024, u'x')},
        {"one over", QString(1025, u'x'), QString(1024, u'x') + ellipsis},
        {"a pair across the cut", QString(1023, u'x') + emoji + u'y',
         QString(1023, u'x') + ellipsis},
        {"a pair just inside", QString(1022, u'x') + emoji + u'y',
         QString(1022, u'x') + emoji + ellipsis},
    };
    for (const auto& [name, in, out] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(cappedForShow(in), out);
    }
}

// A module's text on a terminal: nothing in it is a control or an invisible format character,
// each shown as U+FFFD; the line feed between a message's lines stays.
TEST(VisibleText, ControlsAndInvisibleFormatCharactersShowAsReplacementCharacters) {
    const QString r(QChar(QChar::ReplacementCharacter));
    const std::tuple<const char*, QString, QString> cases[] = {
        {"escape sequences", QStringLiteral("\x1b]0;PWNED\x07\x1b[2J"),
         r + QStringLiteral("]0;PWNED") + r + r + QStringLiteral("[2J")},
        {"C0 but line feed", QStringLiteral("a\tb\rc\nd"),
         QStringLiteral("a") + r + u'b' + r + QStringLiteral("c\nd")},
        {"DEL and C1 (CSI, NEL)", QString::fromUtf16(u"x\u007F\u009B2J\u0085"),
         u'x' + r + r + QStringLiteral("2J") + r},
        {"bidi override, embedding, isolate", QString::fromUtf16(u"a\u202Eb\u202Ac\u2066d\u2069"),
         u'a' + r + u'b' + r + u'c' + r + u'd' + r},
        {"line and paragraph separators", QString::fromUtf16(u"1\u20282\u20293"),
         u'1' + r + u'2' + r + u'3'},
        {"zero width, BOM, soft hyphen", QString::fromUtf16(u"\u200B\uFEFF\u00AD"), r + r + r},
        {"a format character outside the BMP, once", QString::fromUtf16(u"t\U000E0041t"),
         u't' + r + u't'},
        {"what stays", QString::fromUtf16(u"ЛМ «ready» \u00A0 \U0001F600 2.1"),
         QString::fromUtf16(u"ЛМ «ready» \u00A0 \U0001F600 2.1")},
    };
    for (const auto& [name, in, out] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(visibleText(in), out);
    }
}

TEST(AnsiCodePage, Windows1251BothWaysAndQuestionMarksForWhatItLacks) {
    EXPECT_EQ(ansiCodePageName(), "windows-1251");
    EXPECT_EQ(encodeAnsi(QStringLiteral("Яя¤")), "\xdf\xff\xa4");
    EXPECT_EQ(decodeAnsi("\xdf\xff\xa4"), QStringLiteral("Яя¤"));
    // Characters outside the code page: never the SUB byte, which ends a file on load.
    EXPECT_EQ(encodeAnsi(QString::fromUtf16(u"a\u4e2db\U0001F600c")), "a?b?c");
}

}  // namespace
