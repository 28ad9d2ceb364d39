/*
 * Checks how loadSettings turns the bytes of a settings file into texts for the four edits. The
 * first test writes each entry of fixtures() to disk and loads it through a scripted open dialog,
 * with LoadedSettings collecting the reported lines. The second feeds the same bytes straight to
 * SettingsLineSplitter in blocks of different sizes and compares the lines. The last writes values
 * sealed by protectText and checks which come back in the clear. Values are matched by position,
 * so settingNames(), kOld and the fields of Expected must keep one order.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <optional>

#include "DataProtection.h"
#include "ScriptedDialogs.h"
#include "SettingsCommands.h"
#include "SettingsFile.h"

using velmora::test::ScriptedDialogs;

namespace {

// The four edits after a load; nothing means the edit kept its text.
struct Expected {
    // An empty string differs from nothing: s("") expects the edit to be cleared, {} expects its
    // old text to stay.
    std::optional<QString> host, token, profile, password;
};

struct Fixture {
    const char* what;
    QByteArray bytes;  // Windows-1251, as a hand-edited file may hold them
    Expected expected;
};

// No fixture writes these texts, so an edit that still holds one was left alone by the load.
const QString kOld[] = {QStringLiteral("old host"), QStringLiteral("old token"),
                        QStringLiteral("old profile"), QStringLiteral("old password")};

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// The four settings as a load leaves them: each starts as kOld and takes every line that
// names it, in the order the lines come.
struct LoadedSettings {
    QString values[4] = {kOld[0], kOld[1], kOld[2], kOld[3]};
    int lines = 0;

    void apply(const velmora::SettingValue& line) {
        ++lines;
        const qsizetype i = velmora::settingNames().indexOf(line.name);
        // A failed ASSERT_GE returns from apply(), so values is not indexed with the -1 that
        // indexOf gives for an unknown name.
        ASSERT_GE(i, 0) << "a line names no setting: " << line.name.toStdString();
        values[i] = line.value;
    }
};

// Queues the path as the answer to the open dialog and collects the lines by reference while
// loadSettings runs. The caller owns the dialogs, so it can look at the messages shown afterwards.
LoadedSettings loadFile(const QString& path, ScriptedDialogs& dialogs) {
    LoadedSettings loaded;
    dialogs.openChoices.push_back(path);
    velmora::loadSettings(dialogs, [&](const velmora::SettingValue& line) { loaded.apply(line); });
    return loaded;
}

// The separator ¤ is the single byte A4 in Windows-1251 but C2 A4 in UTF-8, and a lone A4 makes
// the bytes invalid as UTF-8. So the value D0 BF after a lone A4 reads as the two letters "Рї",
// though by itself it would be a valid UTF-8 "п". For the same reason a byte-order mark before
// Windows-1251 text spoils the first name, while before real UTF-8 it does no harm.
std::vector<Fixture> fixtures() {
    // With the name and the separator the line takes 9 + 1 + 20000 = 20010 bytes before its CR;
    // the host line behind it shows that reading goes on afterwards.
    const QByteArray longValue(20000, 'L');
    // Some literals are broken after a hex escape because the escape would swallow hex digits that
    // follow: "\xA4" and "ab" written together would be one escape. Trimming works on the whole
    // line, so "edProfile¤  p" keeps its two blanks, while the blanks that end "edPassword¤   " go
    // and leave an empty value.
    return {
        {"the four lines as Save writes them",
         "edLMHost\xA4http://h:1\r\nedToken\xA4t\r\nedProfile\xA4p\r\nedPassword\xA4w\r\n",
         {s("http://h:1"), s("t"), s("p"), s("w")}},
        {"LF line ends",
         "edLMHost\xA4h\nedToken\xA4t\nedProfile\xA4p\nedPassword\xA4w\n",
         {s("h"), s("t"), s("p"), s("w")}},
        {"a CR not followed by LF is dropped",
         "edProfile\xA4"
         "ab\rcd\r\nedToken\xA4t\r\r\n",
         {{}, s("t"), s("abcd"), {}}},
        {"the last line without a line end",
         "edLMHost\xA4h\r\nedPassword\xA4w",
         {s("h"), {}, {}, s("w")}},
        {"0x1A ends the file",
         "edLMHost\xA4h\r\nedToken\xA4t\x1A\r\nedProfile\xA4p\r\n",
         {s("h"), s("t"), {}, {}}},
        {"0x1A at the very start",
         "\x1A"
         "edLMHost\xA4h\r\n",
         {}},
        {"the line is trimmed, a blank after the separator stays",
         " \t edProfile\xA4  p \t \x01\r\n",
         {{}, {}, s("  p"), {}}},
        {"names without regard to ASCII case",
         "EDLMHOST\xA4h\r\nedtoken\xA4t\r\nEdPrOfIlE\xA4p\r\n",
         {s("h"), s("t"), s("p"), {}}},
        {"a blank before the separator makes another name", "edProfile \xA4p\r\n", {}},
        {"further separators belong to the value",
         "edProfile\xA4"
         "a\xA4 b\xA4\r\n",
         {{}, {}, s("a¤ b¤"), {}}},
        {"nothing after the separator empties the edit",
         "edLMHost\xA4\r\nedPassword\xA4   \r\n",
         {s(""), {}, {}, s("")}},
        {"the later line wins",
         "edProfile\xA4"
         "first\r\nedProfile\xA4second\r\n",
         {{}, {}, s("second"), {}}},
        {"any order", "edPassword\xA4w\r\nedLMHost\xA4h\r\n", {s("h"), {}, {}, s("w")}},
        {"an empty file changes nothing", "", {}},
        {"unknown names, blank lines and lines without a separator are skipped",
         "btnSave\xA4x\r\nRichEdit1\xA4x\r\nGroupBox1\xA4x\r\nSaveDialog1\xA4x\r\nOpenDialog1\xA4x"
         "\r\n"
         "\r\n   \r\nedProfile p\r\n\xA4x\r\nedProfile\xA4p\r\n",
         {{}, {}, s("p"), {}}},
        {"a byte-order mark belongs to the first name",
         "\xEF\xBB\xBF"
         "edLMHost\xA4h\r\nedProfile\xA4p\r\n",
         {{}, {}, s("p"), {}}},
        {"Windows-1251 letters",
         "edProfile\xA4\xCF\xF0\xEE\xF4\xE8\xEB\xFC\r\n",
         {{}, {}, s("Профиль"), {}}},
        {"a Cyrillic look-alike letter in the name is another name", "edLMH\xEEst\xA4h\r\n", {}},
        {"token and password in the clear are taken as written",
         "edToken\xA4QUJDRA==\r\nedPassword\xA4\xEF\xE0\xF0\xEE\xEB\xFC\r\n",
         {{}, s("QUJDRA=="), {}, s("пароль")}},
        {"UTF-8 from a Linux text editor, LF line ends",
         s("edLMHost¤http://h:1\nedToken¤t ¤ т\nedProfile¤Профиль\nedPassword¤пароль\n").toUtf8(),
         {s("http://h:1"), s("t ¤ т"), s("Профиль"), s("пароль")}},
        {"UTF-8 with a byte-order mark",
         "\xEF\xBB\xBF" + s("edLMHost¤h\r\nedProfile¤p\r\n").toUtf8(),
         {s("h"), {}, s("p"), {}}},
        {"Windows-1251 bytes that do not form UTF-8 stay Windows-1251",
         "edProfile\xA4\xD0\xBF\r\n",
         {{}, {}, s("Рї"), {}}},
        {"a long line",
         "edProfile\xA4" + longValue + "\r\nedLMHost\xA4h\r\n",
         {s("h"), {}, QString::fromLatin1(longValue), {}}},
    };
}

TEST(SettingsReader, HandWrittenFilesLoadByTheReadersRules) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.txt"));
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.what);
        QFile file(path);
        // All fixtures share one path, so without Truncate a short fixture could keep the tail of
        // a longer one.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(fixture.bytes);
        file.close();

        // Fresh dialogs for each fixture, so a message shown is reported under the fixture that
        // caused it.
        ScriptedDialogs dialogs;
        const LoadedSettings loaded = loadFile(path, dialogs);

        EXPECT_TRUE(dialogs.shown.empty());
        const std::optional<QString> expected[] = {fixture.expected.host, fixture.expected.token,
                                                   fixture.expected.profile,
                                                   fixture.expected.password};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(velmora::settingNames()[i].toStdString());
            // For the fixture "any order" the host must be "h", while the token, which no line
            // names, must still be "old token".
            EXPECT_EQ(loaded.values[i], expected[i].value_or(kOld[i]));
        }
    }
}

// The reader gets the file in blocks: a line end split between two blocks must read alike.
TEST(SettingsReader, LinesDoNotDependOnHowTheBytesArrive) {
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.what);
        // Cuts the bytes into blocks of the given size, the last one shorter if need be: 5 bytes
        // in blocks of 2 go in as 2, 2 and 1. A false from feed() ends the feeding, but finish()
        // is called in either case.
        const auto split = [&](qsizetype block) {
            QList<QByteArray> lines;
            velmora::SettingsLineSplitter splitter([&](const QByteArray& line) { lines << line; });
            for (qsizetype at = 0; at < fixture.bytes.size(); at += block) {
                if (!splitter.feed(fixture.bytes.constData() + at,
                                   std::min(block, fixture.bytes.size() - at)))
                    break;
            }
            splitter.finish();
            return lines;
        };
        const QList<QByteArray> whole = split(std::max<qsizetype>(1, fixture.bytes.size()));
        // Blocks of one byte part every CR from its LF.
        EXPECT_EQ(split(1), whole);
        EXPECT_EQ(split(2), whole);
        for (const QByteArray& line : whole) {
            EXPECT_FALSE(line.contains('\n'));
            EXPECT_FALSE(line.contains('\r'));
        }
    }
}

TEST(SettingsReader, TokenAndPasswordProtectedByThisUserAreUndone) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Base64 is plain ASCII, so toLatin1() loses nothing, and the ¤ inside the token is sealed and
    // cannot be taken for a separator. The password gets a blank before its sealed text on
    // purpose.
    file.write("edToken\xA4" + velmora::protectText(QStringLiteral("fake-token ¤")).toLatin1() +
               "\r\nedPassword\xA4 " +
               velmora::protectText(QStringLiteral("fake-pass")).toLatin1() + "\r\nedProfile\xA4" +
               velmora::protectText(QStringLiteral("fake-profile")).toLatin1() + "\r\n");
    file.close();

    ScriptedDialogs dialogs;
    const LoadedSettings loaded = loadFile(path, dialogs);
    // EXPECT_TRUE on a comparison keeps the loaded text out of the failure output, which EXPECT_EQ
    // would print.
    EXPECT_TRUE(loaded.values[1] == QStringLiteral("fake-token ¤")) << "token not undone";
    // A blank after the separator belongs to the value, which is then no Base64.
    EXPECT_TRUE(loaded.values[3].startsWith(u' ')) << "password changed";
    EXPECT_FALSE(loaded.values[2].contains(QStringLiteral("fake")))
        << "only the token and the password are undone";
}

}  // namespace
