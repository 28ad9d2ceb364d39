// What Save leaves on disk and what Load reads, with real files: a file's owner, group,
// permissions, links and attributes kept; names that are not UTF-8; kills in the middle of a
// Save; a file that another program rewrites while Load reads it. Cases that act as another
// user or watch the kernel need root (as the tests run in CI) and are skipped without it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "FileBytes.h"
#include "ScriptedDialogs.h"
#include "SettingsCommands.h"
#include "SettingsMessages.h"

using velmora::SettingValue;
using velmora::test::kLoadFailed;
using velmora::test::kSaveFailed;
using velmora::test::readBytes;
using velmora::test::ScriptedDialogs;
using velmora::test::writeBytes;

namespace {

constexpr uid_t kOwner = 2001;   // owns the shared file
constexpr uid_t kMember = 2002;  // another member of its group
constexpr gid_t kShop = 3000;    // the group both are in

QByteArray native(const QString& path) { return QFile::encodeName(path); }

struct stat statOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(native(path).constData(), &st), 0) << path.toStdString();
    return st;
}

QList<SettingValue> settings(const QString& host, const QString& profile = QString()) {
    return {{QStringLiteral("edLMHost"), host},
            {QStringLiteral("edToken"), QString()},
            {QStringLiteral("edProfile"), profile},
            {QStringLiteral("edPassword"), QString()}};
}

QByteArray fileOf(const QString& host) {
    return "edLMHost\xA4" + host.toLatin1() +
           "\r\nedToken\xA4\r\nedProfile\xA4\r\nedPassword\xA4\r\n";
}

// Saves through the command, as the window does; what it showed, or the error's text.
struct SaveOutcome {
    QStringList shown;
    QString error;
};

SaveOutcome save(const QString& path, const QList<SettingValue>& values) {
    ScriptedDialogs dialogs;
    dialogs.saveChoices.push_back(path);
    SaveOutcome outcome;
    try {
        velmora::saveSettings(values, dialogs);
    } catch (const std::exception& e) {
        outcome.error = QString::fromStdString(e.what());
    }
    outcome.shown = dialogs.texts();
    return outcome;
}

struct LoadOutcome {
    QStringList shown;
    QMap<QString, QString> applied;
};

LoadOutcome load(const QString& path) {
    ScriptedDialogs dialogs;
    dialogs.openChoices.push_back(path);
    LoadOutcome outcome;
    velmora::loadSettings(dialogs, [&outcome](const SettingValue& value) {
        outcome.applied[value.name] = value.value;
    });
    outcome.shown = dialogs.texts();
    return outcome;
}

// Runs the work in a child process as another user with the given groups: setgroups,
// setresgid, setresuid, as a login would. The child's exit code: 0 when the work says so.
int asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = ::setgroups(groups.size(), groups.data()) == 0 &&
                        ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
                        work();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The folder's entries, hidden ones too, as one readable line.
std::string entriesOf(const QString& folder) {
    return QDir(folder)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                   QDir::Name)
        .join(u' ')
        .toStdString();
}

// ----------------------------------------------------------------------------------------
// Save over an existing file: replaced by a new file only where that keeps what it was.

enum class Existing {
    OwnFile,
    OwnFileInTheSaversOtherGroup,
    FileWithASecondLink,
    FileWithAttributesOfItsOwn,
    WritableFileInAFolderTheSaverCannotWrite,
    SharedFileOfAnotherGroupMember,
};

struct KeepCase {
    const char* name;
    Existing existing;
    bool replaced;  // a new file takes the old one's place; else the old one is overwritten
};

struct SaveOverExisting : ::testing::TestWithParam<KeepCase> {
    QTemporaryDir dir;
    QString folder, target;

    void SetUp() override {
        ::chmod(native(dir.path()).constData(), 0755);  // other users reach their folders
        folder = dir.filePath(QStringLiteral("shop"));
        target = folder + QStringLiteral("/settings.txt");
        ASSERT_TRUE(QDir().mkdir(folder));
    }
};

TEST_P(SaveOverExisting, KeepsOwnerGroupPermissionsLinksAndAttributes) {
    const bool root = ::geteuid() == 0;
    const QByteArray before = fileOf(QStringLiteral("old"));
    writeBytes(target, before);
    const QString link = dir.filePath(QStringLiteral("second-link.txt"));
    // Who saves: this process, or (as root) another user in a child process.
    std::optional<uid_t> saver;
    gid_t saverGroup = 0;
    std::vector<gid_t> saverGroups;
    mode_t folderMode = 0755;
    switch (GetParam().existing) {
        case Existing::OwnFile:
            ::chmod(native(target).constData(), 0640);
            break;
        case Existing::OwnFileInTheSaversOtherGroup:
            if (!root) GTEST_SKIP() << "needs root to act as a member of two groups";
            saver = kMember, saverGroup = kMember, saverGroups = {kShop};
            EXPECT_EQ(::chown(native(folder).constData(), 0, kShop), 0);
            folderMode = 0770;
            EXPECT_EQ(::chown(native(target).constData(), kMember, kShop), 0);
            ::chmod(native(target).constData(), 0660);
            break;
        case Existing::FileWithASecondLink:
            ASSERT_EQ(::link(native(target).constData(), native(link).constData()), 0);
            break;
        case Existing::FileWithAttributesOfItsOwn:
            if (::setxattr(native(target).constData(), "user.velmora-test", "kept", 4, 0) != 0)
                GTEST_SKIP() << "the file system keeps no user attributes";
            break;
        case Existing::WritableFileInAFolderTheSaverCannotWrite:
            if (root) {
                saver = kMember, saverGroup = kMember;
                EXPECT_EQ(::chown(native(target).constData(), kMember, kMember), 0);
            } else {
                folderMode = 0555;
            }
            ::chmod(native(target).constData(), 0600);
            break;
        case Existing::SharedFileOfAnotherGroupMember:
            if (!root) GTEST_SKIP() << "needs root to act as two members of a group";
            saver = kMember, saverGroup = kMember, saverGroups = {kShop};
            EXPECT_EQ(::chown(native(folder).constData(), 0, kShop), 0);
            folderMode = 0770;
            EXPECT_EQ(::chown(native(target).constData(), kOwner, kShop), 0);
            ::chmod(native(target).constData(), 0660);
            break;
    }
    ::chmod(native(folder).constData(), folderMode);
    const struct stat old = statOf(target);

    SaveOutcome outcome;
    if (saver) {
        const int code = asUser(*saver, saverGroup, saverGroups, [&] {
            const SaveOutcome inChild = save(target, settings(QStringLiteral("new")));
            if (inChild.shown.isEmpty() && inChild.error.isEmpty()) return true;
            std::fprintf(stderr, "%s%s\n", qPrintable(inChild.shown.join(u'|')),
                         qPrintable(inChild.error));
            return false;
        });
        EXPECT_EQ(code, 0) << "the Save as uid " << *saver << " failed";
    } else {
        outcome = save(target, settings(QStringLiteral("new")));
    }
    ::chmod(native(folder).constData(), 0755);
    EXPECT_TRUE(outcome.shown.isEmpty()) << outcome.shown.join(u'|').toStdString();
    EXPECT_EQ(outcome.error, QString());

    EXPECT_EQ(readBytes(target), fileOf(QStringLiteral("new")));
    const struct stat now = statOf(target);
    EXPECT_EQ(now.st_ino != old.st_ino, GetParam().replaced) << "replaced by a new file";
    EXPECT_EQ(now.st_uid, old.st_uid) << "owner";
    EXPECT_EQ(now.st_gid, old.st_gid) << "group";
    EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777) << "permissions";
    EXPECT_EQ(entriesOf(folder), "settings.txt");
    switch (GetParam().existing) {
        case Existing::FileWithASecondLink:
            EXPECT_EQ(readBytes(link), fileOf(QStringLiteral("new")))
                << "the other link still holds the old settings";
            break;
        case Existing::FileWithAttributesOfItsOwn: {
            char value[8] = {};
            EXPECT_EQ(
                ::getxattr(native(target).constData(), "user.velmora-test", value, sizeof value),
                4);
            EXPECT_STREQ(value, "kept");
            break;
        }
        default:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SaveOverExisting,
    ::testing::Values(
        KeepCase{"OwnFile", Existing::OwnFile, true},
        KeepCase{"OwnFileInTheSaversOtherGroup", Existing::OwnFileInTheSaversOtherGroup, true},
        KeepCase{"FileWithASecondLink", Existing::FileWithASecondLink, false},
        KeepCase{"FileWithAttributesOfItsOwn", Existing::FileWithAttributesOfItsOwn, false},
        KeepCase{"WritableFileInAFolderTheSaverCannotWrite",
                 Existing::WritableFileInAFolderTheSaverCannotWrite, false},
        KeepCase{"SharedFileOfAnotherGroupMember", Existing::SharedFileOfAnotherGroupMember,
                 false}),
    [](const ::testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

// A file written in place on a full disk: the blocks are taken before the old content is
// touched. A small file system of its own (tmpfs, in a mount namespace of the child's own),
// filled up; the saver cannot create a file in the folder, so no copy can show the shortage.
TEST(SaveInPlace, AFullDiskLeavesTheOldContentWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    QTemporaryDir dir;
    ::chmod(native(dir.path()).constData(), 0755);
    const QByteArray mountPoint = native(dir.path());
    const QByteArray before = fileOf(QStringLiteral("old"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit codes name the check that failed.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("velmora-test", mountPoint.constData(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            ::_exit(10);
        const QString target = dir.filePath(QStringLiteral("settings.txt"));
        {
            QFile file(target);
            if (!file.open(QIODevice::WriteOnly) || file.write(before) != before.size())
                ::_exit(11);
        }
        if (::chown(native(target).constData(), kMember, kMember) != 0) ::_exit(11);
        ::chmod(native(target).constData(), 0600);
        QFile filler(dir.filePath(QStringLiteral("filler")));
        if (!filler.open(QIODevice::WriteOnly)) ::_exit(12);
        while (filler.write(QByteArray(4096, 'f')) > 0 && filler.flush()) {
        }
        filler.close();
        if (::setresgid(kMember, kMember, kMember) != 0 || ::setresuid(kMember, kMember, kMember))
            ::_exit(13);
        const SaveOutcome outcome = save(target, settings(QString(16 * 1024, u'n')));
        if (outcome.error !=
            QStringLiteral("Не удалось записать файл настроек «%1»: на диске нет места")
                .arg(target))
            ::_exit(14);
        if (readBytes(target) != before) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == 10) GTEST_SKIP() << "no mount namespace here";
    EXPECT_NE(code, 14) << "the Save did not fail with the full disk's message";
    EXPECT_NE(code, 15) << "the old content was cut";
    EXPECT_EQ(code, 0);
}

// ----------------------------------------------------------------------------------------
// Names that are not UTF-8. Qt shows each such byte as U+FFFD and turns U+FFFD back into its
// own three bytes, so the path a dialog gives may name another file than the one chosen.

struct SettingsFileNames : ::testing::Test {
    QTemporaryDir dir;
};

// Qt cannot name these files: their bytes go to the system as they are.
QByteArray rawBytes(const QByteArray& path) {
    QFile file;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0) return "<missing>";
    file.open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle);
    return file.readAll();
}

void rawWrite(const QByteArray& path, const QByteArray& bytes) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), bytes.size()), bytes.size());
    ::close(fd);
}

TEST_F(SettingsFileNames, ANameQtCannotKeepIsRefusedAndNoOtherFileIsWritten) {
    const QByteArray folder = native(dir.path());
    const QByteArray chosenBytes = folder + "/shop\xff.txt";
    ASSERT_NE(QFile::encodeName(QFile::decodeName(chosenBytes)), chosenBytes)
        << "Qt keeps such names now: write the chosen file instead of refusing it";
    const QString chosen = QFile::decodeName(chosenBytes);   // as the dialog gives it
    const QByteArray lookalike = QFile::encodeName(chosen);  // what Qt would write
    const QByteArray before = fileOf(QStringLiteral("old"));
    rawWrite(chosenBytes, before);

    const SaveOutcome saved = save(chosen, settings(QStringLiteral("new")));
    EXPECT_EQ(saved.shown.join(u'|'), kSaveFailed);
    EXPECT_EQ(rawBytes(chosenBytes), before);
    EXPECT_EQ(rawBytes(lookalike), "<missing>") << "another file was written";

    // With the lookalike there too, neither is read nor written.
    const QByteArray other = fileOf(QStringLiteral("other"));
    rawWrite(lookalike, other);
    EXPECT_EQ(save(chosen, settings(QStringLiteral("new"))).shown.join(u'|'), kSaveFailed);
    const LoadOutcome loaded = load(chosen);
    EXPECT_EQ(loaded.shown.join(u'|'), kLoadFailed);
    EXPECT_TRUE(loaded.applied.isEmpty());
    EXPECT_EQ(rawBytes(chosenBytes), before);
    EXPECT_EQ(rawBytes(lookalike), other);

    // A folder of such a name.
    const QByteArray rawFolder = folder + "/d\xfe";
    ASSERT_EQ(::mkdir(rawFolder.constData(), 0700), 0);
    ASSERT_EQ(::mkdir(QFile::encodeName(QFile::decodeName(rawFolder)).constData(), 0700), 0);
    const QString inFolder = QFile::decodeName(rawFolder + "/settings.txt");
    EXPECT_EQ(save(inFolder, settings(QStringLiteral("new"))).shown.join(u'|'), kSaveFailed);
    EXPECT_FALSE(QFileInfo::exists(inFolder)) << "a file was written in the lookalike folder";

    // QTemporaryDir cannot remove what Qt cannot name.
    ::unlink(chosenBytes.constData());
    ::unlink((rawFolder + "/settings.txt").constData());
    ::rmdir(rawFolder.constData());
}

TEST_F(SettingsFileNames, ANameThatHoldsU_FFFDItselfIsSavedAndLoaded) {
    const QString path = dir.filePath(QStringLiteral("shop\uFFFD.txt"));
    writeBytes(path, fileOf(QStringLiteral("old")));
    EXPECT_TRUE(save(path, settings(QStringLiteral("new"))).shown.isEmpty());
    EXPECT_EQ(readBytes(path), fileOf(QStringLiteral("new")));
    const LoadOutcome loaded = load(path);
    EXPECT_TRUE(loaded.shown.isEmpty());
    EXPECT_EQ(loaded.applied.value(QStringLiteral("edLMHost")), QStringLiteral("new"));
}

// ----------------------------------------------------------------------------------------
// Kills in the middle of a Save: the file is always whole, and no copy of the profile stays.

TEST(SaveKilled, TheFileStaysWholeAndNoCopyStaysBehind) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("settings.txt"));
    const QList<SettingValue> values{{QStringLiteral("edLMHost"), QStringLiteral("http://h:1")},
                                     {QStringLiteral("edToken"), QStringLiteral("fake-token")},
                                     {QStringLiteral("edProfile"), QStringLiteral("профиль")},
                                     {QStringLiteral("edPassword"), QStringLiteral("fake-pass")}};
    ASSERT_TRUE(save(target, values).shown.isEmpty());
    const qint64 size = QFileInfo(target).size();
    QRandomGenerator random(16);
    int copiesSeen = 0;
    for (int kill = 0; kill < 60; ++kill) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) save(target, values);
        }
        ::usleep(random.bounded(200, 6000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const QByteArray content = readBytes(target);
        ASSERT_TRUE(content.size() == size && content.startsWith("edLMHost\xA4http://h:1\r\n") &&
                    content.endsWith("\r\n"))
            << "cut after kill " << kill;
        copiesSeen += int(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size()) - 1;
    }
    // What a kill can leave (an instant's name before the copy takes the file's place) goes
    // with the next Save.
    ASSERT_TRUE(save(target, values).shown.isEmpty());
    EXPECT_EQ(entriesOf(dir.path()), "settings.txt")
        << copiesSeen << " copies were seen after the kills";

    const QString leftover = dir.filePath(QStringLiteral(".settings.txt.velmora-save"));
    writeBytes(leftover, readBytes(target));
    ASSERT_TRUE(save(target, values).shown.isEmpty());
    EXPECT_EQ(entriesOf(dir.path()), "settings.txt");
}

// ----------------------------------------------------------------------------------------
// Another program rewrites the file in place while Load reads it. The kernel asks a listener
// (fanotify, FAN_ACCESS_PERM) before each read of the file, so the rewrite comes exactly
// between two reads of Load.

class BeforeEachRead {
  public:
    // Nothing works without the listener: the test is skipped when it cannot be had.
    BeforeEachRead(const QString& path, std::function<void(int read)> action)
        : action_(std::move(action)) {
        fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (fanotify_ < 0) return;
        if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD,
                            native(path).constData()) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            ::close(fanotify_);
            fanotify_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~BeforeEachRead() {
        if (fanotify_ < 0) return;
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::close(fanotify_);
    }
    bool works() const { return fanotify_ >= 0; }

  private:
    void run() {
        int reads = 0;
        for (;;) {
            pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->mask & FAN_ACCESS_PERM) {
                    action_(++reads);
                    const fanotify_response allow{event->fd, FAN_ALLOW};
                    [[maybe_unused]] const ssize_t n = ::write(fanotify_, &allow, sizeof allow);
                }
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    }

    std::function<void(int)> action_;
    int fanotify_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Overwrites the file in place, as an editor that keeps the file does.
void rewriteInPlace(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(native(path).constData(), O_WRONLY | O_TRUNC);
    EXPECT_EQ(::write(fd, bytes.constData(), bytes.size()), bytes.size());
    ::close(fd);
}

struct RewriteCase {
    const char* name;
    QByteArray before;
    // Read number -> the content written just before it.
    std::function<std::optional<QByteArray>(int read)> rewrite;
    bool loads;  // else the load message and nothing applied
};

struct LoadWhileRewritten : ::testing::TestWithParam<RewriteCase> {};

QByteArray hostAndProfile(const char* value, qsizetype padding = 0) {
    return QByteArray("edLMHost\xA4") + value + "\r\n" + QByteArray(padding, 'x') + "\r\n" +
           "edProfile\xA4" + value + "\r\n";
}

TEST_P(LoadWhileRewritten, ReadsOneWholeVersionOrRefuses) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.txt"));
    writeBytes(path, GetParam().before);
    // An old file: a rewrite now changes its time even where times are coarse.
    const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, native(path).constData(), hourAgo, 0);

    const RewriteCase& row = GetParam();
    BeforeEachRead listener(path, [&](int read) {
        if (const std::optional<QByteArray> bytes = row.rewrite(read)) rewriteInPlace(path, *bytes);
    });
    if (!listener.works()) GTEST_SKIP() << "no fanotify permission events here (needs root)";
    const LoadOutcome loaded = load(path);
    if (row.loads) {
        EXPECT_TRUE(loaded.shown.isEmpty());
        EXPECT_EQ(loaded.applied.value(QStringLiteral("edLMHost")), QStringLiteral("two"));
        EXPECT_EQ(loaded.applied.value(QStringLiteral("edProfile")), QStringLiteral("two"))
            << "a mix of two versions was loaded";
    } else {
        EXPECT_EQ(loaded.shown.join(u'|'), kLoadFailed);
        EXPECT_TRUE(loaded.applied.isEmpty()) << "something was applied";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, LoadWhileRewritten,
    ::testing::Values(
        // The first read takes the whole old file; before the next, a longer one replaces it.
        RewriteCase{"GrowsBetweenTwoReads", "edLMHost\xA4one\r\n",
                    [](int read) -> std::optional<QByteArray> {
                        if (read == 2) return hostAndProfile("two");
                        return std::nullopt;
                    },
                    true},
        // A file larger than one read, rewritten with the same size after the first read.
        RewriteCase{"SameSizeBetweenTwoReads", hostAndProfile("one", 100 * 1024),
                    [](int read) -> std::optional<QByteArray> {
                        if (read == 2) return hostAndProfile("two", 100 * 1024);
                        return std::nullopt;
                    },
                    true},
        // Never still (shorter before every read, so that each read reaches the end): after a
        // few reads Load gives up.
        RewriteCase{"ChangesBeforeEveryRead", hostAndProfile("one", 1000),
                    [](int read) -> std::optional<QByteArray> {
                        return hostAndProfile(read % 2 ? "two" : "one", 1000 - read);
                    },
                    false}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

}  // namespace
