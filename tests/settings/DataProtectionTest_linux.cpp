/*
 * Checks that settings text is sealed under a per-user key file and comes back only with that same
 * key. protectText creates the key on first use and returns Base64; unprotectText reverses this
 * and returns an empty optional for whatever it cannot undo. An unfit key file makes protectText
 * throw SettingsError, while unprotectText still just returns nothing. XDG_CONFIG_HOME decides
 * which key both use, so a test that changes or inspects the key first creates an OtherConfigHome,
 * and values sealed before and after that switch do not share a key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <thread>
#include <vector>

#include "DataProtection.h"
#include "platform/ProtectionKeyFile_linux.h"

using velmora::protectionKeyPath;
using velmora::protectText;
using velmora::SettingsError;
using velmora::unprotectText;

namespace {

QByteArray sealedBytes(const QString& value) { return QByteArray::fromBase64(value.toLatin1()); }

QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

// lstat does not follow a symlink, so the mode is that of the path itself. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also shows that
// none of them is set.
mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Points the per-user key at a folder of its own for the life of the object.
struct OtherConfigHome {
    QTemporaryDir dir;
    // Read before the constructor body overwrites the variable, since members are initialised
    // first.
    QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    OtherConfigHome() { qputenv("XDG_CONFIG_HOME", dir.path().toUtf8()); }
    // The variable is put back before dir is destroyed and its folder removed, as members go after
    // the destructor body.
    ~OtherConfigHome() { qputenv("XDG_CONFIG_HOME", saved); }
};

TEST(DataProtection, ProtectedFormRoundTripsAndHoldsNoClearText) {
    // Outer spaces, characters outside Latin-1, a long text and a leading byte order mark must all
    // survive unchanged.
    const QString texts[] = {QStringLiteral("fake-token"), QStringLiteral(" тест ¤ 日本 😀 "),
                             QString(5000, u'x'), QStringLiteral("\uFEFFbom first")};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.left(20).toStdString());
        const QString protectedForm = protectText(text);
        const QByteArray sealed = sealedBytes(protectedForm);
        EXPECT_EQ(base64(sealed), protectedForm) << "standard, padded Base64 on one line";
        // Version byte, 24-byte nonce, text, 16-byte tag. The text counts in UTF-8 bytes, not
        // QString units: the ten bytes of fake-token give 1 + 24 + 10 + 16 = 51.
        ASSERT_EQ(sealed.size(), 1 + 24 + text.toUtf8().size() + 16);
        EXPECT_EQ(sealed.at(0), 1) << "version byte";
        EXPECT_FALSE(sealed.contains(text.toUtf8()));
        EXPECT_TRUE(unprotectText(protectedForm) == text) << "the text does not come back";
        EXPECT_NE(protectText(text), protectedForm) << "every value needs a fresh nonce";
    }
    // Empty text stays empty instead of becoming a sealed value, and undoing an empty value gives
    // nothing rather than an empty text.
    EXPECT_TRUE(protectText(QString()).isEmpty());
    EXPECT_FALSE(unprotectText(QString()).has_value());
}

TEST(DataProtection, KeyIsCreatedOnFirstProtectWithStrictPermissions) {
    OtherConfigHome home;
    const QString key = protectionKeyPath();
    EXPECT_EQ(key,
              qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/velmora/protection.key"));
    ASSERT_FALSE(QFile::exists(key));
    // The right version byte and a possible length, 45 bytes with four of text, so the value is
    // not turned down for its shape before the key matters.
    EXPECT_FALSE(unprotectText(base64(QByteArray(1 + 24 + 16 + 4, '\1'))).has_value());
    EXPECT_FALSE(QFile::exists(key)) << "undoing must not create a key";

    protectText(QStringLiteral("x"));
    EXPECT_EQ(modeOf(QFileInfo(key).path()), 0700u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(QFileInfo(key).size(), 32);
    // Hidden entries are listed as well, so a leftover with a leading dot would be found.
    EXPECT_EQ(QDir(QFileInfo(key).path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("protection.key")})
        << "no temporary file left behind";
}

TEST(DataProtection, MissingConfigFoldersAreCreatedPrivate) {
    OtherConfigHome home;
    // Neither a nor b exists yet, so the whole chain has to be created, and the outermost new
    // folder must be as private as the innermost.
    const QString nested = home.dir.path() + QStringLiteral("/a/b");
    qputenv("XDG_CONFIG_HOME", nested.toUtf8());
    protectText(QStringLiteral("x"));
    EXPECT_EQ(modeOf(home.dir.path() + QStringLiteral("/a")), 0700u);
    EXPECT_EQ(modeOf(nested + QStringLiteral("/velmora")), 0700u);
    EXPECT_EQ(modeOf(nested + QStringLiteral("/velmora/protection.key")), 0600u);
}

TEST(DataProtection, ValuesThisUserCannotUndoComeBackAsNothing) {
    const QString good = protectText(QStringLiteral("fake-secret"));
    QByteArray sealed = sealedBytes(good);
    QByteArray otherVersion = sealed;
    // Everything but the version byte stays intact, so the version alone must cause the refusal.
    otherVersion[0] = 2;
    QByteArray flipped = sealed;
    // Flips one bit of the last byte, which lies in the tag; the text itself is untouched.
    flipped[flipped.size() - 1] = static_cast<char>(flipped.at(flipped.size() - 1) ^ 1);
    QString foreign;
    {
        // The value is sealed under another key, and the block ends before the rows are tried, so
        // they meet the first key again.
        OtherConfigHome other;
        foreign = protectText(QStringLiteral("fake-secret"));
    }
    // Nonce, tag and version byte need 41 bytes, so 40 is one too few. Cutting eight characters
    // off the Base64 leaves valid Base64, 48 of the 52 bytes, so that row fails on the missing end
    // of the tag and not on the encoding.
    const struct {
        const char* what;
        QString value;
    } rows[] = {
        {"plain text", QStringLiteral("fake-secret")},
        {"plain text that is valid Base64", QStringLiteral("QUJDRA==")},
        {"Cyrillic", QStringLiteral("секрет")},
        {"not Base64", QStringLiteral("AQ!@#$")},
        {"too short for nonce and tag", base64(sealed.left(40))},
        {"unknown version", base64(otherVersion)},
        {"damaged tag", base64(flipped)},
        {"cut short", good.left(good.size() - 8)},
        {"another user's key", foreign},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(unprotectText(row.value).has_value());
    }
    // The refusals above must leave the key as it was, so the good value still opens.
    EXPECT_TRUE(unprotectText(good) == QStringLiteral("fake-secret"));
}

TEST(DataProtection, UnfitKeyFileIsRefusedWithAClearError) {
    const struct {
        const char* what;
        mode_t mode;
        int size;
        const char* phrase;
    } rows[] = {
        {"group can read", 0640, 32, "доступен не только владельцу"},
        {"others can read", 0604, 32, "доступен не только владельцу"},
        {"too short", 0600, 31, "размер должен быть 32 байта"},
        {"too long", 0600, 33, "размер должен быть 32 байта"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        OtherConfigHome home;
        // Creates a good key first and seals a value with it; the rows then spoil that key's size
        // or mode.
        const QString value = protectText(QStringLiteral("fake-secret"));
        const QString key = protectionKeyPath();
        QFile file(key);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // A size of 32 changes nothing, so in the permission rows the key is still the right one
        // and is refused for its mode alone.
        ASSERT_TRUE(file.resize(row.size));
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), row.mode), 0);

        // The reader reports the unfit key as nothing to return; the writer below must throw, or
        // the text would be sealed under a bad key.
        EXPECT_FALSE(unprotectText(value).has_value());
        try {
            protectText(QStringLiteral("fake-secret"));
            ADD_FAILURE() << "an unfit key file was used";
        } catch (const SettingsError& e) {
            const QString text = QString::fromUtf8(e.what());
            // The message has to name the file and the reason, but must not repeat the text being
            // protected.
            EXPECT_TRUE(text.contains(key)) << text.toStdString();
            EXPECT_TRUE(text.contains(QString::fromUtf8(row.phrase))) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("fake-secret")));
        }
        EXPECT_EQ(QFileInfo(key).size(), row.size) << "a refused key is never replaced";
    }
}

TEST(DataProtection, KeyInPlaceOfASymlinkOrFolderIsRefused) {
    for (const bool symlink : {true, false}) {
        SCOPED_TRACE(symlink ? "symlink" : "folder");
        OtherConfigHome home;
        // Made by hand, because no protectText call has created the folder yet.
        ASSERT_TRUE(QDir().mkpath(home.dir.path() + QStringLiteral("/velmora")));
        const QString key = protectionKeyPath();
        if (symlink) {
            QFile target(home.dir.path() + QStringLiteral("/real.key"));
            ASSERT_TRUE(target.open(QIODevice::WriteOnly));
            // The target would be a fit key, 32 bytes and owner-only, so the symlink is the one
            // thing left to refuse.
            target.write(QByteArray(32, 'k'));
            target.close();
            ASSERT_TRUE(target.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
            ASSERT_TRUE(QFile::link(target.fileName(), key));
        } else {
            ASSERT_TRUE(QDir().mkdir(key));
        }
        EXPECT_THROW(protectText(QStringLiteral("x")), SettingsError);
    }
}

// Processes racing on the first use must end up with one key; threads race on the same
// file-system steps.
TEST(DataProtection, RacingFirstUsesAgreeOnOneKey) {
    for (int round = 0; round < 5; ++round) {
        // A new folder each round, so the threads race to create the key every time.
        OtherConfigHome home;
        // Sized before the threads start: each one writes through a reference to its own element,
        // which a growing vector would break.
        std::vector<QString> values(6);
        std::vector<std::thread> threads;
        for (QString& value : values) {
            threads.emplace_back([&value] { value = protectText(QStringLiteral("fake-secret")); });
        }
        // All threads must be done before the values are read and before home changes the
        // environment back.
        for (std::thread& t : threads) t.join();
        for (const QString& value : values) {
            EXPECT_TRUE(unprotectText(value) == QStringLiteral("fake-secret"))
                << "a value was protected with a key that lost the race";
        }
    }
}

}  // namespace
