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

TEST(AnsiCodePage, Windows1251BothWaysAndQuestionMarksForWhatItLacks) {
    EXPECT_EQ(ansiCodePageName(), "windows-1251");
    EXPECT_EQ(encodeAnsi(QStringLiteral("Яя¤")), "\xdf\xff\xa4");
    EXPECT_EQ(decodeAnsi("\xdf\xff\xa4"), QStringLiteral("Яя¤"));
    // Characters outside the code page: never the SUB byte, which ends a file on load.
    EXPECT_EQ(encodeAnsi(QString::fromUtf16(u"a\u4e2db\U0001F600c")), "a?b?c");
}

}  // namespace
