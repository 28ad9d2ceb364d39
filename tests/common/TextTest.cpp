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

TEST(AnsiCodePage, Windows1251BothWaysAndQuestionMarksForWhatItLacks) {
    EXPECT_EQ(ansiCodePageName(), "windows-1251");
    EXPECT_EQ(encodeAnsi(QStringLiteral("Яя¤")), "\xdf\xff\xa4");
    EXPECT_EQ(decodeAnsi("\xdf\xff\xa4"), QStringLiteral("Яя¤"));
    // Characters outside the code page: never the SUB byte, which ends a file on load.
    EXPECT_EQ(encodeAnsi(QString::fromUtf16(u"a\u4e2db\U0001F600c")), "a?b?c");
}

}  // namespace
