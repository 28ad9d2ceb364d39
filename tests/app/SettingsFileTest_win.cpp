// The Save and Load commands on Windows: the file in code page 1251 byte for byte as on Linux,
// the secrets protected, the share modes that keep other programs from writing, and a new
// file that its user can open again (under Wine too).
// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "ClosedPort.h"
#include "DefaultError.h"
#include "FileBytes.h"
#include "ScriptedDialogs.h"
#include "SettingsMessages.h"
#include "WindowEdits.h"
#include "uVelmora.h"

using velmora::test::kLoadFailed;
using velmora::test::kSaveFailed;
using velmora::test::readBytes;
using velmora::test::ScriptedDialogs;
using velmora::test::writeBytes;

namespace {

// Another program's handle on the file, with its access and share mode.
struct OtherProgram {
    HANDLE h;
    OtherProgram(const QString& path, DWORD access, DWORD share)
        : h(CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), access, share,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    }
    ~OtherProgram() { CloseHandle(h); }
};

struct SettingsFile : ::testing::Test {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    TfmVelmora window{dialogs, velmora::test::closedLoopbackUrl()};

    // A write error shows in dialogs.shown too.
    void SetUp() override { velmora::setDefaultErrorDialogs(&dialogs); }
    void TearDown() override { velmora::setDefaultErrorDialogs(nullptr); }

    QString path(const char* name = "settings.txt") const {
        return dir.filePath(QLatin1String(name));
    }
    void save(const QString& target) {
        dialogs.saveChoices.push_back(target);
        QTest::mouseClick(window.btnSave, Qt::LeftButton);
    }
    void load(const QString& source) {
        dialogs.openChoices.push_back(source);
        QTest::mouseClick(window.btnLoad, Qt::LeftButton);
    }
};

TEST_F(SettingsFile, SystemCodePageIsWindows1251) { EXPECT_EQ(GetACP(), 1251u); }

// The same bytes as the Linux build writes for the same inputs.
TEST_F(SettingsFile, SaveWritesTheLinesAsOnLinuxAndLoadBringsAllFourBack) {
    const QString token = QStringLiteral("  fake-token ¤ Тест\t");
    velmora::test::setEdits(window, QStringLiteral(" \thttp://127.0.0.1:5995 \x01"), token,
                            QStringLiteral("  Профиль ¤ 日😀 "), QStringLiteral(" fake-pass "));
    writeBytes(path(), QByteArray(4096, 'o'));
    save(path());
    EXPECT_TRUE(dialogs.shown.empty());
    const QList<QByteArray> lines = readBytes(path()).split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "edLMHost\xA4http://127.0.0.1:5995\r");
    EXPECT_EQ(lines[2], "edProfile\xA4\xCF\xF0\xEE\xF4\xE8\xEB\xFC \xA4 ??\r");
    EXPECT_TRUE(lines[1].startsWith("edToken\xA4") && !lines[1].contains("fake"));
    EXPECT_TRUE(lines[3].startsWith("edPassword\xA4") && !lines[3].contains("fake"));
    EXPECT_TRUE(lines[4].isEmpty());

    velmora::test::setEdits(window, {}, {}, {}, {});
    load(path());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(
        velmora::test::edits(window),
        (QStringList{QStringLiteral("http://127.0.0.1:5995"), QStringLiteral("fake-token ¤ Тест"),
                     QStringLiteral("Профиль ¤ ??"), QStringLiteral("fake-pass")}));
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList{QStringLiteral("settings.txt")}) << "a temporary file stayed";
}

// A file that this process may read and write, with every handle of the Save closed. Wine
// shows a file without any Unix write permission (such as mode 000) as read-only.
void expectOpenAgainForReadAndWrite(const QString& path) {
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << GetLastError();
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY) << "no write permission for anyone";
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

// A new file gets an access entry for the user's own SID. Under Wine one for OWNER RIGHTS only
// became Unix mode 000: the first Save failed and left an empty file and a hidden copy.
TEST_F(SettingsFile, ANewFileIsOpenedAgainSavedOverAndLoadedByItsUser) {
    velmora::test::setEdits(window, QStringLiteral("http://h:1"), QStringLiteral("fake-token"),
                            QStringLiteral("p"), QStringLiteral("fake-pass"));
    const QString target = path("new.txt");
    save(target);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.texts().join(u'|').toStdString();
    expectOpenAgainForReadAndWrite(target);

    velmora::test::setEdits(window, QStringLiteral("http://h:2"), QStringLiteral("fake-token-2"),
                            QStringLiteral("p2"), QStringLiteral("fake-pass-2"));
    save(target);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.texts().join(u'|').toStdString();
    expectOpenAgainForReadAndWrite(target);

    velmora::test::setEdits(window, {}, {}, {}, {});
    load(target);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.texts().join(u'|').toStdString();
    EXPECT_EQ(velmora::test::edits(window),
              (QStringList{QStringLiteral("http://h:2"), QStringLiteral("fake-token-2"),
                           QStringLiteral("p2"), QStringLiteral("fake-pass-2")}));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QStringLiteral("new.txt")})
        << "a temporary file stayed";
}

// A second link is written in place, so that it sees the new content; a copy that a kill left
// beside the file goes with the next Save.
TEST_F(SettingsFile, ASecondLinkSeesTheNewContentAndALeftoverCopyGoes) {
    writeBytes(path(), "edLMHost\xA4old\r\n");
    ASSERT_TRUE(CreateHardLinkW(QDir::toNativeSeparators(path("link.txt")).toStdWString().c_str(),
                                QDir::toNativeSeparators(path()).toStdWString().c_str(), nullptr))
        << GetLastError();
    writeBytes(path(".settings.txt.velmora-save"), "edLMHost\xA4left by a kill\r\n");
    velmora::test::setEdits(window, QStringLiteral("new"), {}, {}, {});
    save(path());
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.texts().join(u'|').toStdString();
    EXPECT_TRUE(readBytes(path("link.txt")).startsWith("edLMHost\xA4new\r\n"));
    EXPECT_EQ(readBytes(path("link.txt")), readBytes(path()));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
              (QStringList{QStringLiteral("link.txt"), QStringLiteral("settings.txt")}));
}

// A pipe would make Save wait for its reader: refused before anything is written.
TEST_F(SettingsFile, SaveAndLoadRefuseAPipe) {
    const QString pipe = QStringLiteral("\\\\.\\pipe\\velmora-test-%1").arg(GetCurrentProcessId());
    // With room in the pipe, a Save that wrote would return rather than wait.
    const HANDLE server = CreateNamedPipeW(pipe.toStdWString().c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE, 4, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    velmora::test::setEdits(window, QStringLiteral("new"), {}, {}, {});
    save(pipe);
    load(pipe);
    EXPECT_EQ(dialogs.texts(), (QStringList{kSaveFailed, kLoadFailed}));
    CloseHandle(server);
}

TEST_F(SettingsFile, AnotherProgramThatWritesKeepsSaveAndLoadOut) {
    const QByteArray before = "edLMHost\xA4old\r\n";
    writeBytes(path(), before);
    velmora::test::setEdits(window, QStringLiteral("new"), {}, {}, {});
    {
        OtherProgram writer(path(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        save(path());
        load(path());
    }
    ASSERT_EQ(dialogs.texts(), (QStringList{kSaveFailed, kLoadFailed}));
    EXPECT_EQ(readBytes(path()), before);
    EXPECT_EQ(window.edLMHost->text(), QStringLiteral("new"));
}

TEST_F(SettingsFile, OtherProgramsMayReadWhileLoadReads) {
    writeBytes(path(), "edLMHost\xA4h\r\n");
    OtherProgram reader(path(), GENERIC_READ, FILE_SHARE_READ);
    load(path());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(window.edLMHost->text(), QStringLiteral("h"));
}

TEST_F(SettingsFile, LoadRefusesWhatIsNotAFileOnDisk) {
    ASSERT_TRUE(QDir().mkdir(path("folder.txt")));
    for (const QString& source : {path("missing.txt"), path("folder.txt"), QStringLiteral("NUL")}) {
        SCOPED_TRACE(source.toStdString());
        dialogs.shown.clear();
        load(source);
        EXPECT_EQ(dialogs.texts(), QStringList{kLoadFailed});
    }
}

}  // namespace
