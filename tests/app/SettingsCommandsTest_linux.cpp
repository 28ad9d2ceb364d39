/*
 * Drives the window's Save and Load buttons against real files on Linux. A test queues a file name
 * in ScriptedDialogs and clicks a button; the outcome is then read from the file's bytes, the four
 * edits, the messages the dialogs recorded and the descriptors this process still holds. Small
 * helpers set up the hard cases: a lock held elsewhere, a full pipe, a limit on file size. The
 * protection key, the environment and the default error dialogs are shared by the whole process,
 * so tests that change them put them back before they end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "ClosedPort.h"
#include "DataProtection.h"
#include "DefaultError.h"
#include "FileBytes.h"
#include "LoopbackPeer.h"
#include "ScriptedDialogs.h"
#include "SettingsCommands.h"
#include "SettingsMessages.h"
#include "WindowEdits.h"
#include "platform/ProtectionKeyFile_linux.h"
#include "uVelmora.h"

using velmora::test::kLoadFailed;
using velmora::test::kSaveFailed;
using velmora::test::LoopbackPeer;
using velmora::test::readBytes;
using velmora::test::ScriptedDialogs;
using velmora::test::writeBytes;

namespace {

// True when this process still has the file open.
bool isOpenHere(const QString& path) {
    // The links in /proc/self/fd name resolved paths, so the path is resolved too. A file that
    // does not exist resolves to an empty string and counts as not open.
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty()) return false;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System keeps links to FIFOs, sockets and device files in the list; without it an open
    // /dev/full would be missed.
    for (const QFileInfo& fd :
         fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == target) return true;
    }
    return false;
}

// Another program's open file with an advisory lock on it.
struct LockHolder {
    // flock ties the lock to this open of the file, not to the process, so the window's own open
    // of the same file conflicts with it just as it would with another program's.
    int fd;
    LockHolder(const QString& path, int operation)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd, 0);
        // LOCK_NB makes a lock that is already taken fail the expectation instead of hanging the
        // test.
        EXPECT_EQ(::flock(fd, operation | LOCK_NB), 0);
    }
    // Closing the only descriptor of this open also releases the lock.
    ~LockHolder() { ::close(fd); }
};

// A FIFO whose reader never reads, with its pipe full. Should a Save wait on it, the reader
// empties the pipe after a while, so that the test fails instead of hanging.
class StalledFifo {
  public:
    explicit StalledFifo(const QString& path) {
        const QByteArray name = QFile::encodeName(path);
        EXPECT_EQ(::mkfifo(name.constData(), 0600), 0);
        // The reader has to come first: a non-blocking open for writing fails with ENXIO while
        // nobody has the FIFO open for reading.
        reader_ = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_TRUE(reader_ >= 0 && writer >= 0);
        const QByteArray chunk(4096, 'f');
        // Writes until the pipe takes no more and the non-blocking write fails. With a pipe of
        // 65536 bytes that is 16 chunks of 4096. The bytes stay in the pipe after the writer is
        // closed, because the reader is still open.
        for (ssize_t n; (n = ::write(writer, chunk.constData(), chunk.size())) > 0;) filled_ += n;
        ::close(writer);
        unstall_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // wait_for returns false only when the ten seconds pass without stop_ being set. The
            // thread then empties the pipe with the mutex held, so a stop() called meanwhile waits
            // until the draining is over.
            if (!stopped_.wait_for(lock, std::chrono::seconds(10), [this] { return stop_; }))
                drained_ += drain(std::chrono::seconds(5));
        });
    }
    ~StalledFifo() {
        // The thread reads from reader_, so it has to be joined before the descriptor is closed.
        stop();
        ::close(reader_);
    }
    // Everything that went through the pipe, the filling included.
    qint64 stop() {
        {
            // Set under the mutex, so that the thread cannot check stop_ and then miss the
            // notification before it starts to wait.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        // The test calls stop() and the destructor calls it again; the second time there is no
        // thread left to join.
        if (unstall_.joinable()) unstall_.join();
        // After the join drained_ has no other user, so it is read without the lock. Zero patience
        // takes what is in the pipe now and returns at the first read that finds nothing.
        return drained_ + drain(std::chrono::seconds(0));
    }
    qint64 filled() const { return filled_; }

  private:
    // Reads until the pipe is empty and no writer has it open (read returns 0), or until a read
    // fails once patience has run out. While a writer holds the FIFO open without data, the read
    // fails instead of returning 0 and is retried every 10 ms.
    qint64 drain(std::chrono::seconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        qint64 total = 0;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(reader_, buffer, sizeof buffer);
            if (n > 0) {
                total += n;
            } else if (n == 0 || std::chrono::steady_clock::now() >= until) {
                return total;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    int reader_ = -1;
    qint64 filled_ = 0, drained_ = 0;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread unstall_;
};

// The window takes the dialogs in its constructor, so they are declared first: they are built
// before it and destroyed after it. Its address is a closed loopback port, so these tests have no
// server to talk to.
struct SettingsCommands : ::testing::Test {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    TfmVelmora window{dialogs, velmora::test::closedLoopbackUrl()};

    QString path(const char* name = "settings.txt") const {
        return dir.filePath(QLatin1String(name));
    }
    void setEdits(const QString& host, const QString& token, const QString& profile,
                  const QString& password) {
        velmora::test::setEdits(window, host, token, profile, password);
    }
    QStringList edits() const { return velmora::test::edits(window); }
    void save(const QString& target) {
        // The answer has to be queued before the click, because the handler runs inside mouseClick
        // and asks for it there. A click with nothing queued acts as Cancel.
        dialogs.saveChoices.push_back(target);
        QTest::mouseClick(window.btnSave, Qt::LeftButton);
    }
    void load(const QString& source) {
        dialogs.openChoices.push_back(source);
        QTest::mouseClick(window.btnLoad, Qt::LeftButton);
    }
};

TEST_F(SettingsCommands, SaveWritesTheFourLinesInWindows1251WithCrLf) {
    // The token and password are left empty in both rows, since a sealed secret could not be
    // compared with fixed bytes; an empty secret is written as an empty value.
    const struct {
        const char* what;
        QString host, profile;
        QByteArray before;  // an existing, longer file is replaced entirely
        QByteArray expected;
    } rows[] = {
        {"all edits empty",
         {},
         {},
         {},
         "edLMHost\xA4\r\nedToken\xA4\r\nedProfile\xA4\r\nedPassword\xA4\r\n"},
        {"host and profile trimmed, Cyrillic, '¤', a character outside the code page",
         QStringLiteral(" \thttp://127.0.0.1:5995 \x01"), QStringLiteral("  Профиль ¤ 日😀 "),
         QByteArray(4096, 'o'),
         "edLMHost\xA4http://127.0.0.1:5995\r\nedToken\xA4\r\n"
         "edProfile\xA4\xCF\xF0\xEE\xF4\xE8\xEB\xFC \xA4 ??\r\nedPassword\xA4\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The first row has no earlier content and so creates the file. The second starts from
        // 4096 bytes, far more than the result, so a leftover tail would show in the comparison.
        if (!row.before.isEmpty()) writeBytes(path(), row.before);
        setEdits(row.host, {}, row.profile, {});
        save(path());
        EXPECT_TRUE(dialogs.shown.empty());
        // Trimming drops control characters such as \x01 and tabs as well as blanks. A '¤' inside
        // a value is written as the same byte \xA4 that separates name and value. Each character
        // outside the code page becomes one '?', even 😀, which takes two UTF-16 units.
        EXPECT_EQ(readBytes(path()), row.expected);
        EXPECT_EQ(edits(), (QStringList{row.host, {}, row.profile, {}}))
            << "the edits keep their text";
    }
}

TEST_F(SettingsCommands, SavedSettingsLoadBackTrimmedWithSecretsProtected) {
    const QString token = QStringLiteral("  fake-token ¤ Тест\t");
    const QString password = QStringLiteral(" fake-pass ");
    setEdits(QStringLiteral(" http://h:1 "), token, QStringLiteral(" p "), password);
    save(path());
    EXPECT_TRUE(dialogs.shown.empty());
    // Compared inside EXPECT_TRUE, so a failure reports the message and not the secret texts.
    EXPECT_TRUE(window.edToken->text() == token && window.edPassword->text() == password)
        << "saving changed the secret edits";

    // Four lines ending in CR LF split into five parts: each of the first four keeps its '\r', and
    // the last is empty.
    const QList<QByteArray> lines = readBytes(path()).split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "edLMHost\xA4http://h:1\r");
    EXPECT_EQ(lines[2], "edProfile\xA4p\r");
    EXPECT_EQ(lines[4], "");
    const struct {
        int line;
        const char* name;
        QString clear;
    } secrets[] = {{1, "edToken\xA4", token.trimmed()}, {3, "edPassword\xA4", password.trimmed()}};
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.name);
        const QByteArray& line = lines[secret.line];
        ASSERT_TRUE(line.startsWith(secret.name) && line.endsWith('\r'));
        // Cuts off the name with its separator in front and the '\r' at the end, leaving the bare
        // value.
        const QByteArray value = line.mid(qstrlen(secret.name)).chopped(1);
        const QByteArray sealed = QByteArray::fromBase64(value);
        // fromBase64 skips characters that are not Base64, so only encoding again and comparing
        // shows that the value has no line breaks or stray bytes.
        EXPECT_EQ(sealed.toBase64(), value) << "Base64 on one line";
        EXPECT_EQ(sealed.at(0), 1) << "version byte";
        // The length follows the trimmed text in UTF-8, not in characters. "fake-pass" has 9
        // bytes, so 1 + 24 + 9 + 16 = 50; "fake-token ¤ Тест" has 17 characters but 22 bytes,
        // which gives 63.
        EXPECT_EQ(sealed.size(), 1 + 24 + secret.clear.toUtf8().size() + 16);
        // Looked for in UTF-8 and in the local encoding, since the Cyrillic text could differ
        // between the two.
        EXPECT_FALSE(readBytes(path()).contains(secret.clear.toUtf8()) ||
                     readBytes(path()).contains(secret.clear.toLocal8Bit()))
            << "a secret is in the file in the clear";
    }

    // Emptied first, so that what the edits hold afterwards can only come from the file.
    setEdits({}, {}, {}, {});
    load(path());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(window.edLMHost->text(), QStringLiteral("http://h:1"));
    EXPECT_EQ(window.edProfile->text(), QStringLiteral("p"));
    EXPECT_TRUE(window.edToken->text() == QStringLiteral("fake-token ¤ Тест") &&
                window.edPassword->text() == QStringLiteral("fake-pass"))
        << "the secrets did not come back";
}

TEST_F(SettingsCommands, DialogsAreSetUpEachTimeAndCancelTouchesNothing) {
    setEdits(QStringLiteral("h"), QStringLiteral("t"), QStringLiteral("p"), QStringLiteral("w"));
    // No choice is queued, so all four clicks are cancelled. The second round shows that the setup
    // is filled in anew for every dialog.
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(window.btnSave, Qt::LeftButton);
        QTest::mouseClick(window.btnLoad, Qt::LeftButton);
    }
    const QString folder = QCoreApplication::applicationDirPath();
    // Both dialogs start in the program's folder when it is writable and in the home folder
    // otherwise, so the expectation depends on where the tests are installed.
    const QString expectedFolder = QFileInfo(folder).isWritable() ? folder : QDir::homePath();
    ASSERT_EQ(dialogs.saveSetups.size(), 2u);
    ASSERT_EQ(dialogs.openSetups.size(), 2u);
    for (const velmora::FileDialogSetup& setup : dialogs.saveSetups) {
        EXPECT_EQ(setup.title, QStringLiteral("Сохранить настройки"));
        EXPECT_EQ(setup.initialFolder, expectedFolder);
        EXPECT_EQ(setup.filters, (QStringList{QStringLiteral("текстовый файлы (*.txt)"),
                                              QStringLiteral("все файлы (*)")}));
        EXPECT_EQ(setup.defaultSuffix, QStringLiteral("txt"));
        EXPECT_TRUE(setup.confirmOverwrite);
    }
    for (const velmora::FileDialogSetup& setup : dialogs.openSetups) {
        EXPECT_EQ(setup.title, QStringLiteral("Загрузить настройки"));
        EXPECT_EQ(setup.initialFolder, expectedFolder);
        EXPECT_EQ(setup.filters, (QStringList{QStringLiteral("текстовые файлы (*.txt)"),
                                              QStringLiteral("все файлы (*)")}));
        EXPECT_TRUE(setup.defaultSuffix.isEmpty());
        EXPECT_FALSE(setup.confirmOverwrite);
    }
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    EXPECT_EQ(edits(), (QStringList{QStringLiteral("h"), QStringLiteral("t"), QStringLiteral("p"),
                                    QStringLiteral("w")}));
}

TEST_F(SettingsCommands, AnotherUsersSecretsLoadAsWritten) {
    setEdits(QStringLiteral("http://h:1"), QStringLiteral("fake-token"), QStringLiteral("p"),
             QStringLiteral("fake-pass"));
    save(path());
    const QList<QByteArray> lines = readBytes(path()).split('\n');
    ASSERT_EQ(lines.size(), 5);
    // The values start after the name and its one-byte separator: 7 + 1 = 8 for edToken and 10 + 1
    // = 11 for edPassword. chopped(1) removes the '\r'.
    const QString tokenAsWritten = QString::fromLatin1(lines[1].mid(8).chopped(1));
    const QString passwordAsWritten = QString::fromLatin1(lines[3].mid(11).chopped(1));

    QTemporaryDir otherUser;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // With the configuration folder moved to an empty one, the load has to do without the key that
    // sealed these values.
    qputenv("XDG_CONFIG_HOME", otherUser.path().toUtf8());
    setEdits({}, {}, {}, {});
    load(path());
    // Put back before the checks, since later tests in this process use the same environment.
    qputenv("XDG_CONFIG_HOME", saved);

    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(window.edLMHost->text(), QStringLiteral("http://h:1"));
    EXPECT_EQ(window.edProfile->text(), QStringLiteral("p"));
    // A value that cannot be opened goes into the edit as its Base64 text, and Load shows no error
    // for it.
    EXPECT_EQ(window.edToken->text(), tokenAsWritten);
    EXPECT_EQ(window.edPassword->text(), passwordAsWritten);
    // Two empty strings would also pass the comparison above.
    EXPECT_FALSE(tokenAsWritten.isEmpty());
}

// unopenableName uses these values as indexes into its table, so a new case needs its name at the
// same position there, and an entry in the Values list to be run.
enum class Unopenable {
    ReadOnlyFile,
    LockedFile,
    Folder,
    MissingFolder,
    FifoWithStalledReader,
    FifoWithoutReader
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
struct SaveToUnopenable : SettingsCommands, ::testing::WithParamInterface<Unopenable> {};

TEST_P(SaveToUnopenable, ShowsTheSaveMessageAndLeavesTheTargetAsItWas) {
    const QByteArray before = "edLMHost\xA4old\r\n";
    QString target = path();
    // Optional, so that each is built only in its own case, lives through the Save and can be
    // released before the last check.
    std::optional<LockHolder> holder;
    std::optional<StalledFifo> fifo;
    switch (GetParam()) {
        case Unopenable::ReadOnlyFile:
            if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only file regardless";
            writeBytes(target, before);
            QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
            break;
        case Unopenable::LockedFile:
            writeBytes(target, before);
            holder.emplace(target, LOCK_EX);
            break;
        case Unopenable::Folder:
            ASSERT_TRUE(QDir().mkdir(target));
            break;
        case Unopenable::MissingFolder:
            // Save is expected to fail here rather than create the folder on the way.
            target = path("missing/settings.txt");
            break;
        case Unopenable::FifoWithStalledReader:
            fifo.emplace(target);
            break;
        case Unopenable::FifoWithoutReader:
            // Nobody opens this FIFO for reading, so a plain blocking open for writing would wait
            // forever.
            ASSERT_EQ(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
            break;
    }
    setEdits(QStringLiteral("new"), QStringLiteral("fake-token"), {}, {});
    save(target);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Error);
    EXPECT_EQ(dialogs.shown[0].text, kSaveFailed);
    EXPECT_TRUE(dialogs.shown[0].title.isEmpty());
    switch (GetParam()) {
        case Unopenable::ReadOnlyFile:
        case Unopenable::LockedFile:
            // The lock is still held at this point, but flock is only advisory and does not stop
            // the test from reading the file.
            EXPECT_EQ(readBytes(target), before);
            break;
        case Unopenable::Folder:
            EXPECT_TRUE(QFileInfo(target).isDir());
            EXPECT_TRUE(QDir(target).isEmpty());
            break;
        case Unopenable::MissingFolder:
            EXPECT_FALSE(QFileInfo::exists(path("missing")));
            break;
        case Unopenable::FifoWithStalledReader:
            // stop() returns all the bytes that ever went through the pipe. If that equals the
            // filling, for example 65536, Save added none.
            EXPECT_EQ(fifo->stop(), fifo->filled()) << "the settings went into the pipe";
            break;
        case Unopenable::FifoWithoutReader:
            EXPECT_EQ(QFileInfo(target).size(), 0);
            break;
    }
    // Both helpers hold the target open in this very process, so they have to go before isOpenHere
    // can tell anything about Save.
    holder.reset();
    fifo.reset();
    EXPECT_FALSE(isOpenHere(target));
}

// gtest appends this to the test's name, so the entries must be unique and made of letters, digits
// or underscores.
std::string unopenableName(const ::testing::TestParamInfo<Unopenable>& info) {
    static const char* const names[] = {
        "ReadOnlyFile",          "LockedFile",       "Folder", "MissingFolder",
        "FifoWithStalledReader", "FifoWithoutReader"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Targets, SaveToUnopenable,
                         ::testing::Values(Unopenable::ReadOnlyFile, Unopenable::LockedFile,
                                           Unopenable::Folder, Unopenable::MissingFolder,
                                           Unopenable::FifoWithStalledReader,
                                           Unopenable::FifoWithoutReader),
                         unopenableName);

TEST_F(SettingsCommands, LoadFromUnopenableShowsTheLoadMessageAndChangesNothing) {
    writeBytes(path("locked.txt"), "edLMHost\xA4new\r\n");
    LockHolder holder(path("locked.txt"), LOCK_EX);
    ASSERT_TRUE(QDir().mkdir(path("folder.txt")));
    // A FIFO whose writer never writes: opening it must not wait, reading it would.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.txt")).constData(), 0600), 0);
    // Opened for reading first and without blocking, so that the blocking open for writing below
    // finds a reader and returns at once. With that writer open and silent, a blocking read would
    // wait instead of seeing the end of the file.
    const int fifoReader =
        ::open(QFile::encodeName(path("fifo.txt")).constData(), O_RDONLY | O_NONBLOCK);
    const int fifoWriter = ::open(QFile::encodeName(path("fifo.txt")).constData(), O_WRONLY);
    const struct {
        const char* what;
        QString source;
    } rows[] = {
        {"missing file", path("missing.txt")},
        {"file locked by a writer", path("locked.txt")},
        {"folder", path("folder.txt")},
        {"device that never ends", QStringLiteral("/dev/zero")},
        {"FIFO whose writer never writes", path("fifo.txt")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared for each row, so that the count of one below belongs to this load alone.
        dialogs.shown.clear();
        setEdits(QStringLiteral("h"), QStringLiteral("t"), QStringLiteral("p"),
                 QStringLiteral("w"));
        load(row.source);
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Error);
        EXPECT_EQ(dialogs.shown[0].text, kLoadFailed);
        EXPECT_EQ(edits(), (QStringList{QStringLiteral("h"), QStringLiteral("t"),
                                        QStringLiteral("p"), QStringLiteral("w")}));
    }
    ::close(fifoWriter);
    ::close(fifoReader);
}

TEST_F(SettingsCommands, LoadReadsAFileThatOthersReadOrThatIsReadOnly) {
    writeBytes(path(), "edLMHost\xA4new\r\n");
    // With no write permission and a shared lock held elsewhere, Load succeeds only if it opens
    // the file for reading and asks for no exclusive lock.
    QFile::setPermissions(path(), QFile::ReadOwner);
    LockHolder reader(path(), LOCK_SH);
    load(path());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(window.edLMHost->text(), QStringLiteral("new"));
}

// Errors after the file is open leave the command and reach the default error display
// (through the window's click handler); the file is closed all the same.
TEST_F(SettingsCommands, ErrorsAfterOpeningReachTheDefaultErrorDisplay) {
    // Errors that leave the command are now recorded in the fixture's dialogs. They are destroyed
    // with the fixture while this setting outlives it, hence the nullptr at the end.
    velmora::setDefaultErrorDialogs(&dialogs);
    setEdits(QStringLiteral("h"), QStringLiteral("fake-token"), QStringLiteral("p"),
             QStringLiteral("fake-pass"));

    // A write error: the device is always full.
    dialogs.saveChoices.push_back(QStringLiteral("/dev/full"));
    QTest::mouseClick(window.btnSave, Qt::LeftButton);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Error);
    // The title tells the two routes apart: the command's own message for a file it cannot open
    // has an empty one, the default display uses the application's name.
    EXPECT_EQ(dialogs.shown[0].title, QCoreApplication::applicationName());
    // In Russian under any locale: the tests run with LANG=C.UTF-8, whose system texts are
    // English.
    EXPECT_EQ(dialogs.shown[0].text,
              QStringLiteral("Не удалось записать файл настроек «/dev/full»: на диске нет места."));
    // Both secrets contain "fake", so one search covers the token and the password.
    EXPECT_FALSE(dialogs.shown[0].text.contains(QStringLiteral("fake")));
    EXPECT_FALSE(isOpenHere(QStringLiteral("/dev/full")));

    // A key file that others may read: refused before the old settings are emptied.
    dialogs.shown.clear();
    // The result is not used; the call is there for the key file, which has to exist before its
    // permissions can be changed.
    velmora::protectText(QStringLiteral("x"));
    QFile::setPermissions(velmora::protectionKeyPath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QByteArray before = "edLMHost\xA4old\r\n";
    writeBytes(path(), before);
    dialogs.saveChoices.push_back(path());
    QTest::mouseClick(window.btnSave, Qt::LeftButton);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Error);
    EXPECT_TRUE(dialogs.shown[0].text.contains(velmora::protectionKeyPath()) &&
                dialogs.shown[0].text.contains(QStringLiteral("доступен не только владельцу")))
        << dialogs.shown[0].text.toStdString();
    EXPECT_FALSE(dialogs.shown[0].text.contains(QStringLiteral("fake")));
    // The old bytes survive because the secrets are protected before the file is touched.
    EXPECT_EQ(readBytes(path()), before);
    EXPECT_FALSE(isOpenHere(path()));

    // The key is fit again for the tests after this one in the same process.
    QFile::setPermissions(velmora::protectionKeyPath(), QFile::ReadOwner | QFile::WriteOwner);
    velmora::setDefaultErrorDialogs(nullptr);
}

// A full disk in the middle of a Save: the process may write no more than a few bytes to
// any file (RLIMIT_FSIZE), as when the disk fills up.
struct FileSizeLimit {
    rlimit before{};
    void (*handler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before);
        // The default action of SIGXFSZ would end the whole test process.
        handler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        rlimit limit = before;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    }
};

TEST_F(SettingsCommands, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    velmora::setDefaultErrorDialogs(&dialogs);
    setEdits(QStringLiteral("http://old:1"), QStringLiteral("old-token"), QStringLiteral("old"),
             QStringLiteral("old-pass"));
    save(path());
    const QByteArray before = readBytes(path());
    ASSERT_TRUE(before.startsWith("edLMHost\xA4http://old:1\r\n"));
    // A file with a second link is written in place: the content must fit before it starts.
    writeBytes(path("linked.txt"), before);
    // Replacing the file by renaming would leave linked-2.txt with the old content and break the
    // pair, which is why such a file is written in place.
    ASSERT_EQ(::link(QFile::encodeName(path("linked.txt")).constData(),
                     QFile::encodeName(path("linked-2.txt")).constData()),
              0);

    // The long token makes the content far larger than the 64 bytes allowed below: sealed it has 1
    // + 24 + 4000 + 16 = 4041 bytes, which is 5388 characters of Base64.
    setEdits(QStringLiteral("http://new:2"), QString(4000, u'T'), QStringLiteral("new"),
             QStringLiteral("new-pass"));
    {
        // The limit holds for the whole process, test output sent to a file included, so the block
        // contains only the three saves and the checks come after it.
        FileSizeLimit fullDisk(64);
        save(path());              // replacing an existing file
        save(path("linked.txt"));  // writing one in place
        save(path("new.txt"));     // creating a new one
    }
    ASSERT_EQ(dialogs.shown.size(), 3u);
    for (const auto& shown : dialogs.shown) {
        EXPECT_EQ(shown.kind, ScriptedDialogs::Shown::Error);
        // The text after the last colon is the reason, which is the same for all three files.
        EXPECT_EQ(shown.text.section(u':', -1), QStringLiteral(" файл слишком большой."))
            << shown.text.toStdString();
    }
    EXPECT_EQ(readBytes(path()), before);
    EXPECT_EQ(readBytes(path("linked.txt")), before);
    const QStringList files{QStringLiteral("linked-2.txt"), QStringLiteral("linked.txt"),
                            QStringLiteral("settings.txt")};
    // Hidden entries are listed too, so a temporary file whose name starts with a dot would be
    // found. new.txt must be absent, as its creation failed.
    EXPECT_EQ(QDir(dir.path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              files)
        << "a temporary file or an empty new file was left behind";
    EXPECT_FALSE(isOpenHere(path()));

    // The next Save, with room on the disk, goes through.
    dialogs.shown.clear();
    save(path());
    save(path("linked.txt"));
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(readBytes(path()).startsWith("edLMHost\xA4http://new:2\r\n"));
    // Read through the other name: the new text appears here only if the file was written in place
    // and the link kept.
    EXPECT_TRUE(readBytes(path("linked-2.txt")).startsWith("edLMHost\xA4http://new:2\r\n"));
    velmora::setDefaultErrorDialogs(nullptr);
}

TEST_F(SettingsCommands, NewFileIsTheOwnersOnlyAndAReplacedOneKeepsItsPermissions) {
    const auto mode = [](const QString& p) {
        struct stat st {};
        ::stat(QFile::encodeName(p).constData(), &st);
        // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
        return st.st_mode & 07777;
    };
    setEdits(QStringLiteral("h"), QStringLiteral("fake-token"), QStringLiteral("p"),
             QStringLiteral("fake-pass"));
    ::umask(022);
    save(path("new.txt"));
    // Under the umask of 022 a file created with the usual 0666 would end up as 0644, so 0600 has
    // to be asked for by Save itself.
    EXPECT_EQ(mode(path("new.txt")), 0600u);

    writeBytes(path(), "old");
    ::chmod(QFile::encodeName(path()).constData(), 0640);
    save(path());
    // 0640 is neither the mode of a new file nor what the umask would give, so it can only have
    // been carried over from the old one.
    EXPECT_EQ(mode(path()), 0640u);
    EXPECT_TRUE(readBytes(path()).startsWith("edLMHost\xA4h\r\n"));

    // Saved through a symbolic link: the link stays, the file it leads to is replaced.
    ASSERT_TRUE(QFile::link(path(), path("link.txt")));
    setEdits(QStringLiteral("via-link"), {}, {}, {});
    save(path("link.txt"));
    EXPECT_TRUE(QFileInfo(path("link.txt")).isSymLink());
    EXPECT_TRUE(readBytes(path()).startsWith("edLMHost\xA4via-link\r\n"));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(SettingsCommands, LoadRefusesAFileLargerThanASettingsFileCanBe) {
    const QByteArray line = "edLMHost\xA4new\r\n";
    // The limit is inclusive: 1048576 bytes still load, 1048577 do not.
    const qint64 cap = 1024 * 1024;
    const struct {
        const char* what;
        qint64 size;  // the line, then blanks up to this size
        bool loads;
    } rows[] = {
        {"exactly the cap", cap, true},
        {"one byte over", cap + 1, false},
        {"a sparse terabyte", qint64(1) << 40, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        dialogs.shown.clear();
        setEdits(QStringLiteral("h"), {}, {}, {});
        QFile file(path());
        // The rows share one path, so what the previous row left is truncated first.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(line);
        // The line has 14 bytes, so the first row adds 1048562 blanks to reach the cap. The
        // terabyte is above the 16 MiB threshold and takes the other branch, which sets the size
        // without writing.
        if (row.size <= 16 * cap)
            file.write(QByteArray(row.size - line.size(), ' '));
        else
            ASSERT_TRUE(file.resize(row.size));  // a hole: no disk space needed
        file.close();
        // Makes sure that the file really has the size the row is about, before the load is judged
        // by it.
        ASSERT_EQ(QFileInfo(path()).size(), row.size);

        load(path());
        if (row.loads) {
            EXPECT_TRUE(dialogs.shown.empty());
            EXPECT_EQ(window.edLMHost->text(), QStringLiteral("new"));
        } else {
            ASSERT_EQ(dialogs.shown.size(), 1u);
            EXPECT_EQ(dialogs.shown[0].text, kLoadFailed);
            // The host line comes first in the file, so a Load that applied what it had read
            // before noticing the size would show "new" here.
            EXPECT_EQ(window.edLMHost->text(), QStringLiteral("h")) << "something was applied";
        }
        EXPECT_FALSE(isOpenHere(path()));
    }
}

// Uses its own window instead of the fixture's, because it needs an address where a request would
// be received and counted.
TEST(SettingsLoad, SendsNoRequestAndLeavesReportAndControlsAlone) {
    LoopbackPeer peer;
    peer.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
    ScriptedDialogs dialogs;
    TfmVelmora window(dialogs, peer.url());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.txt"));
    // The file names the peer itself as the host, so a request sent because of the loaded settings
    // would also reach it.
    writeBytes(path, "edLMHost\xA4" + peer.url().toLatin1() + "\r\nedProfile\xA4p\r\n");
    window.RichEdit1->setPlainText(QStringLiteral("отчёт"));
    // Disabled beforehand, while btnInit stays enabled: a Load that reset the controls either way
    // would change one of the two.
    window.btnStatus->setEnabled(false);

    dialogs.openChoices.push_back(path);
    QTest::mouseClick(window.btnLoad, Qt::LeftButton);
    // Runs the event loop for a while, so that a request started with a delay would arrive before
    // the count is checked.
    QTest::qWait(200);

    EXPECT_EQ(window.edLMHost->text(), peer.url());
    EXPECT_EQ(window.edProfile->text(), QStringLiteral("p"));
    EXPECT_EQ(peer.requestCount(), 0);
    EXPECT_EQ(window.RichEdit1->toPlainText(), QStringLiteral("отчёт"));
    EXPECT_TRUE(window.GroupBox1->isEnabled());
    EXPECT_TRUE(window.btnInit->isEnabled());
    EXPECT_FALSE(window.btnStatus->isEnabled());
    EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace
