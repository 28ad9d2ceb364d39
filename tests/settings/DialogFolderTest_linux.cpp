/*
 * Checks which folder settingsDialogFolderFor picks for a given program folder. The fixture points
 * the XDG Documents entry at a temporary folder, the tests pass program folders as plain strings,
 * and the results are compared with that folder, the program's own folder or the home folder.
 * XDG_CONFIG_HOME must be set before the run and belong to the tests, because user-dirs.dirs in it
 * is overwritten before each test and deleted afterwards.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/DialogFolder.h"

namespace {

// The user's Documents folder as the XDG user folders name it, made for the test.
struct DialogFolder : ::testing::Test {
    QTemporaryDir dir;
    QString documents;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        documents = dir.filePath(QStringLiteral("Документы"));
        ASSERT_TRUE(QDir().mkpath(documents));
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        ASSERT_FALSE(config.isEmpty());
        QFile dirs(config + QStringLiteral("/user-dirs.dirs"));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The path goes in as UTF-8, which the Cyrillic folder name depends on. The file is closed
        // when dirs leaves scope, so the entry is on disk before the test body runs.
        dirs.write("XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
    }
    void TearDown() override {
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/user-dirs.dirs"));
    }
};

// Run as root (as CI does) every folder below is writable: the system folders must be told
// by where they are, not by whether the user can write there.
TEST_F(DialogFolder, AnInstalledProgramOpensInDocumentsACopyTheUserOwnsInItsFolder) {
    const QString own = dir.filePath(QStringLiteral("velmora-1.0.0.2"));
    // Ends in usr/bin but lies under the temporary folder, so matching on part of the path would
    // wrongly give Documents.
    const QString namedLikeASystemFolder = dir.filePath(QStringLiteral("usr/bin"));
    const QString linkToASystemFolder = dir.filePath(QStringLiteral("bin-link"));
    ASSERT_TRUE(QDir().mkpath(own));
    ASSERT_TRUE(QDir().mkpath(namedLikeASystemFolder));
    // The link's own path lies in the temporary folder; only resolving it leads to /usr/bin.
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin"), linkToASystemFolder));
    struct Row {
        const char* name;
        QString programFolder;
        QString opensIn;
    };
    const Row rows[] = {
        {"the package's /usr/bin", QStringLiteral("/usr/bin"), documents},
        {"/usr/local/bin", QStringLiteral("/usr/local/bin"), documents},
        {"/opt", QStringLiteral("/opt/velmora/bin"), documents},
        {"/bin", QStringLiteral("/bin"), documents},
        {"/sbin", QStringLiteral("/sbin"), documents},
        {"/lib", QStringLiteral("/lib/velmora"), documents},
        {"a link into /usr/bin", linkToASystemFolder, documents},
        {"/usr/bin written unclean", QStringLiteral("/usr//bin/"), documents},
        {"an unpacked copy the user owns", own, own},
        {"a folder that is only named like one", namedLikeASystemFolder, namedLikeASystemFolder},
        {"/usrlocal is not /usr", QStringLiteral("/usrlocal"),
         documents},  // not there: not writable
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(velmora::settingsDialogFolderFor(row.programFolder), row.opensIn);
    }
}

TEST_F(DialogFolder, WithoutADocumentsFolderTheHomeFolder) {
    // user-dirs.dirs still names the removed folder, so a configured path alone is not enough: the
    // folder must exist.
    ASSERT_TRUE(QDir(documents).removeRecursively());
    EXPECT_EQ(velmora::settingsDialogFolderFor(QStringLiteral("/usr/bin")), QDir::homePath());
}

}  // namespace
