/*
 * Checks that loadQtTranslation walks a list of folders, loads qtbase_ru.qm from the first one
 * with a usable file and returns the path it came from. Each test builds its own folder tree in a
 * temporary directory, filling it with the built translation or with garbage, then looks at both
 * the returned path and the translator. The built file must exist before the tests run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTranslator>

#include "QtTranslation.h"

using velmora::loadQtTranslation;
using velmora::qtTranslationFolders;

namespace {

// The copy the build puts beside the program: <build>/translations, the tests being in
// <build>/tests.
QString builtTranslation() {
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("../translations/qtbase_ru.qm"));
}

// With bytes null the built translation is copied; otherwise the bytes are written under its name.
// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
void place(const QString& folder, const QByteArray* bytes = nullptr) {
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = QDir(folder).filePath(QStringLiteral("qtbase_ru.qm"));
    if (bytes) {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*bytes);
    } else {
        ASSERT_TRUE(QFile::copy(builtTranslation(), target)) << target.toStdString();
    }
}

class QtTranslationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running.
        ASSERT_TRUE(QFile::exists(builtTranslation())) << builtTranslation().toStdString();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const char* relative) const { return dir.filePath(QLatin1String(relative)); }
    QTemporaryDir dir;
};

}  // namespace

// Where a portable copy and an installed package keep the file, and that it gives Qt's
// buttons their Russian texts.
TEST_F(QtTranslationTest, FoundBesideTheProgramOrInThePackagesDataFolder) {
    struct Case {
        const char* name;
        const char* fileFolder;
    } cases[] = {
        {"portable copy: translations beside the program", "prefix/bin/translations"},
        {"package: <prefix>/share/velmora/translations", "prefix/share/velmora/translations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tree;
        const QString folder = QDir(tree.path()).filePath(QLatin1String(c.fileFolder));
        place(folder);
        QTranslator translator;
        const QString loaded = loadQtTranslation(
            translator,
            qtTranslationFolders(QDir(tree.path()).filePath(QStringLiteral("prefix/bin"))));
        // canonicalPath() gives the folder holding the loaded file, canonicalFilePath() the folder
        // itself; both resolve ".." and links, so the spelling of the returned path does not
        // matter.
        EXPECT_EQ(QFileInfo(loaded).canonicalPath(), QFileInfo(folder).canonicalFilePath());
        EXPECT_EQ(translator.translate("QPlatformTheme", "&Yes"), QStringLiteral("&Да"));
        EXPECT_EQ(translator.translate("QPlatformTheme", "&No"), QStringLiteral("&Нет"));
    }
}

TEST_F(QtTranslationTest, ABrokenFileIsPassedOverForTheNextFolder) {
    const QByteArray garbage("not a translation");
    place(path("first"), &garbage);
    place(path("second"));
    QTranslator translator;
    // One call covers both reasons to move on: a file that does not load, then a folder that is
    // not there.
    EXPECT_EQ(loadQtTranslation(translator, {path("first"), path("missing"), path("second")}),
              QDir(path("second")).filePath(QStringLiteral("qtbase_ru.qm")));
    EXPECT_FALSE(translator.isEmpty());
}

TEST_F(QtTranslationTest, NoFileLeavesQtsTextsEnglish) {
    QTranslator translator;
    EXPECT_TRUE(loadQtTranslation(translator, {path("nothing-here")}).isEmpty());
    EXPECT_TRUE(translator.isEmpty());
}
