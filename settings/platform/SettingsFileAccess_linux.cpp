#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "SettingsError.h"
#include "platform/FileDescriptor.h"
#include "platform/SettingsFileAccess.h"

namespace velmora {

namespace {

// A copy that a kill left behind has this name beside its target; the next Save removes it.
constexpr char kTemporarySuffix[] = ".velmora-save";

void writeAllAt(int fd, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    off_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, data + offset, static_cast<size_t>(bytes.size() - offset), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw settingsWriteError(path, n < 0 ? errno : EIO);
        offset += n;
    }
}

// A device has no offsets to write at.
void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw settingsWriteError(path, n < 0 ? errno : EIO);
        data += n;
        left -= n;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Qt decodes each byte of a name that is not UTF-8 as U+FFFD, and encodes U+FFFD back as its
// three UTF-8 bytes: a name the file dialog listed may lead to another file than the one
// chosen. Such a path is refused when a part of it has a neighbour that Qt shows alike.
std::optional<QByteArray> nativePath(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (!path.contains(QChar::ReplacementCharacter)) return native;
    for (qsizetype start = 0; start < native.size();) {
        qsizetype end = native.indexOf('/', start);
        if (end < 0) end = native.size();
        const QByteArray part = native.mid(start, end - start);
        if (part.contains("\xEF\xBF\xBD")) {
            const QByteArray folder = start == 0   ? QByteArray(".")
                                      : start == 1 ? QByteArray("/")
                                                   : native.left(start - 1);
            const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.constData()),
                                                          ::closedir);
            const QString shown = QFile::decodeName(part);
            while (dir) {
                const dirent* entry = ::readdir(dir.get());
                if (!entry) break;
                const QByteArray name(entry->d_name);
                if (name != part && QFile::decodeName(name) == shown) return std::nullopt;
            }
        }
        start = end + 1;
    }
    return native;
}

// Only what the described behaviour reads or writes; a FIFO would wait for its other end.
bool isSettingsFileKind(mode_t mode, bool deviceAllowed) {
    return S_ISREG(mode) || (deviceAllowed && S_ISCHR(mode));
}

// Attributes of the file itself that a new file would not get: an access list, a user's
// attributes. The security label is the folder's either way.
bool hasOwnAttributes(int fd) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0) return false;
    QByteArray names(size, '\0');
    const ssize_t n = ::flistxattr(fd, names.data(), static_cast<size_t>(names.size()));
    if (n < 0) return true;
    for (const QByteArray& name : names.left(n).split('\0')) {
        if (!name.isEmpty() && !name.startsWith("security.")) return true;
    }
    return false;
}

// Gives an unnamed file (O_TMPFILE) a name; never replaces a file of that name.
bool linkUnnamed(int fd, const QByteArray& name) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    // Without /proc mounted; this needs a privilege that the /proc way does not.
    return ::linkat(fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0;
}

// The folder a path's last part is in, and that part.
std::pair<QByteArray, QByteArray> splitPath(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) return {QByteArray("."), path};
    return {path.left(std::max<qsizetype>(slash, 1)), path.mid(slash + 1)};
}

void syncFolder(const QByteArray& folder) {
    FileDescriptor dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isOpen()) ::fsync(dir.get());
}

// The new content complete on disk in a file of its own beside the target. It has no name
// while it is written (O_TMPFILE), so that a kill leaves nothing; it gets the fixed name for
// the instant before it takes the target's place, or for the whole time on a file system
// without unnamed files.
class TemporaryCopy {
  public:
    // Nothing when this user cannot create a file in the folder (the target is then written
    // in place). Throws SettingsError when the content does not fit.
    static std::optional<TemporaryCopy> write(const QByteArray& folder, const QByteArray& name,
                                              const QByteArray& content, const QString& path) {
        TemporaryCopy copy(name);
        copy.fd_ =
            FileDescriptor(::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!copy.fd_.isOpen() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            copy.fd_ = FileDescriptor(::open(
                name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            copy.named_ = copy.fd_.isOpen();
        }
        if (!copy.fd_.isOpen()) {
            const int error = errno;
            // Not allowed here, or a leftover that is not this user's to remove.
            if (error == EACCES || error == EPERM || error == EROFS || error == EEXIST ||
                error == ENAMETOOLONG)
                return std::nullopt;
            throw settingsWriteError(path, error);
        }
        writeAllAt(copy.fd_.get(), content, path);
        if (::fsync(copy.fd_.get()) != 0) throw settingsWriteError(path, errno);
        return copy;
    }

    TemporaryCopy(TemporaryCopy&& other) noexcept
        : name_(std::move(other.name_)),
          fd_(std::move(other.fd_)),
          named_(std::exchange(other.named_, false)) {}
    ~TemporaryCopy() {
        if (named_) ::unlink(name_.constData());
    }

    int fd() const { return fd_.get(); }

    // False when it cannot take the target's place (the target is then written in place).
    bool replace(const QByteArray& target) {
        if (!named_) {
            named_ = linkUnnamed(fd_.get(), name_);
            if (!named_) return false;
        }
        if (::rename(name_.constData(), target.constData()) != 0) return false;
        named_ = false;
        return true;
    }

  private:
    explicit TemporaryCopy(QByteArray name) : name_(std::move(name)), fd_(-1) {}

    QByteArray name_;
    FileDescriptor fd_;
    bool named_ = false;
};

// The rule editors follow before they replace a file by a new one: the new one can have the
// old one's owner, group and permissions, nothing else links to the old one, and it carries
// nothing else of its own.
bool replacingKeepsWhatItWas(int target, const struct stat& old, int replacement) {
    if (old.st_nlink != 1 || hasOwnAttributes(target)) return false;
    if (::fchown(replacement, old.st_uid, old.st_gid) != 0) return false;
    if (::fchmod(replacement, old.st_mode & 07777) != 0) return false;
    struct stat now {};
    return ::fstat(replacement, &now) == 0 && now.st_uid == old.st_uid &&
           now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777);
}

// The content over the old one, in the same file. Blocks it needs beyond the old size are
// taken first, so that a full disk fails before the old content is touched.
void writeInPlace(int fd, const QByteArray& content, off_t oldSize, const QString& path) {
    if (content.size() > oldSize && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, content.size()) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        throw settingsWriteError(path, errno);
    writeAllAt(fd, content, path);
    if (::ftruncate(fd, content.size()) != 0 || ::fsync(fd) != 0)
        throw settingsWriteError(path, errno);
}

}  // namespace

struct SettingsFileForSave::Impl {
    QString path;       // as the user chose it, for messages
    QByteArray target;  // the file the path leads to, symbolic links followed
    FileDescriptor file;
    bool created = false;  // the file did not exist before this Save
    // The file did not exist, and `file` is the new one, still without a name: it gets the
    // target's name when its content is complete, so that a kill leaves nothing behind.
    bool unnamed = false;

    // A file this Save created and never filled goes again: a failed Save leaves nothing.
    ~Impl() {
        if (created && !unnamed && file.isOpen()) ::unlink(target.constData());
    }
};

SettingsFileForSave::SettingsFileForSave(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForSave::~SettingsFileForSave() = default;

std::unique_ptr<SettingsFileForSave> SettingsFileForSave::open(const QString& path) {
    const std::optional<QByteArray> native = nativePath(path);
    if (!native) return nullptr;
    std::unique_ptr<Impl> impl(new Impl{path, *native, FileDescriptor(-1)});
    struct stat existing {};
    if (::lstat(impl->target.constData(), &existing) != 0 && errno == ENOENT) {
        // A new file: written without a name in its folder, named when complete. Another Save
        // of the same new name at the same instant finds the name taken when it links.
        impl->file = FileDescriptor(::open(splitPath(impl->target).first.constData(),
                                           O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (impl->file.isOpen()) {
            impl->created = impl->unnamed = true;
            return std::unique_ptr<SettingsFileForSave>(new SettingsFileForSave(std::move(impl)));
        }
        // A file system without unnamed files: the named way below.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
    }
    // Another Save's replacement can take the name between the open and the lock: the lock is
    // then on a file that is gone, and the name is opened again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        // A FIFO or a folder is refused without being opened: opening a FIFO tells its reader
        // that a writer came and went.
        if (::stat(impl->target.constData(), &st) == 0 && !isSettingsFileKind(st.st_mode, true))
            return nullptr;
        // The target is opened for writing, and locked, although the new content goes to a
        // temporary file first: a file that may not be written (read-only, another
        // instance's) is refused as before, and the lock keeps other instances' Save and Load
        // out meanwhile. O_NONBLOCK: nothing here waits for another program.
        const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        impl->file =
            FileDescriptor(::open(impl->target.constData(), flags | O_CREAT | O_EXCL, 0600));
        impl->created = impl->file.isOpen();
        if (!impl->created && errno == EEXIST)
            impl->file = FileDescriptor(::open(impl->target.constData(), flags));
        const int fd = impl->file.get();
        if (fd < 0 || ::fstat(fd, &st) != 0 || !isSettingsFileKind(st.st_mode, true))
            return nullptr;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            impl->created = false;  // another instance's now
            return nullptr;
        }
        struct stat now {};
        if (S_ISREG(st.st_mode) &&
            (::stat(impl->target.constData(), &now) != 0 || !sameFile(st, now))) {
            impl->created = false;
            impl->file = FileDescriptor(-1);
            continue;
        }
        const int mode = ::fcntl(fd, F_GETFL);
        if (mode < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0)
            throw settingsWriteError(path, errno);
        // The replacement goes where the file really is, not over a symbolic link to it.
        if (char* real = ::realpath(impl->target.constData(), nullptr)) {
            impl->target = real;
            ::free(real);
        }
        return std::unique_ptr<SettingsFileForSave>(new SettingsFileForSave(std::move(impl)));
    }
    return nullptr;
}

void SettingsFileForSave::replaceContent(const QByteArray& content) {
    const int fd = d_->file.get();
    if (d_->unnamed) {
        writeAllAt(fd, content, d_->path);
        // A new file is its owner's only: it holds the profile in the clear.
        if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) throw settingsWriteError(d_->path, errno);
        if (!linkUnnamed(fd, d_->target)) throw settingsWriteError(d_->path, errno);
        d_->unnamed = d_->created = false;
        syncFolder(splitPath(d_->target).first);
        d_->file.close();
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw settingsWriteError(d_->path, errno);
    if (!S_ISREG(st.st_mode)) {
        writeAll(fd, content, d_->path);
        if (d_->file.close() != 0) throw settingsWriteError(d_->path, errno);
        return;
    }

    const auto [folder, name] = splitPath(d_->target);
    const QByteArray temporaryName = folder + "/." + name + kTemporarySuffix;
    // This Save holds the target's lock: a copy of that name is what a kill left behind.
    ::unlink(temporaryName.constData());

    // The copy is written even where it will not take the target's place: it shows that the
    // content fits before the old content is touched.
    std::optional<TemporaryCopy> copy =
        TemporaryCopy::write(folder, temporaryName, content, d_->path);
    // A new file is its owner's only: it holds the profile in the clear.
    const bool keeps = copy && (d_->created ? ::fchmod(copy->fd(), 0600) == 0
                                            : replacingKeepsWhatItWas(fd, st, copy->fd()));
    if (keeps && copy->replace(d_->target)) {
        // The new name reaches the disk too; a failure here no longer loses anything.
        syncFolder(folder);
        d_->created = false;
        d_->file.close();
        return;
    }
    copy.reset();
    writeInPlace(fd, content, st.st_size, d_->path);
    d_->created = false;
    if (d_->file.close() != 0) throw settingsWriteError(d_->path, errno);
}

struct SettingsFileForLoad::Impl {
    QString path;
    FileDescriptor file;
};

SettingsFileForLoad::SettingsFileForLoad(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForLoad::~SettingsFileForLoad() = default;

std::unique_ptr<SettingsFileForLoad> SettingsFileForLoad::open(const QString& path) {
    const std::optional<QByteArray> native = nativePath(path);
    if (!native) return nullptr;
    // Only a regular file: a folder cannot be read, a FIFO would hang the window and a device
    // such as /dev/zero never ends.
    struct stat st {};
    if (::stat(native->constData(), &st) == 0 && !isSettingsFileKind(st.st_mode, false))
        return nullptr;
    std::unique_ptr<Impl> impl(new Impl{
        path,
        FileDescriptor(::open(native->constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))});
    const int fd = impl->file.get();
    if (fd < 0 || ::fstat(fd, &st) != 0 || !isSettingsFileKind(st.st_mode, false) ||
        ::flock(fd, LOCK_SH | LOCK_NB) != 0)
        return nullptr;
    return std::unique_ptr<SettingsFileForLoad>(new SettingsFileForLoad(std::move(impl)));
}

SettingsFileForLoad::Stamp SettingsFileForLoad::stamp() const {
    struct stat st {};
    if (::fstat(d_->file.get(), &st) != 0) throw settingsReadError(d_->path, errno);
    const auto ns = [](const timespec& t) { return qint64(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

qsizetype SettingsFileForLoad::read(char* buffer, qsizetype size) {
    for (;;) {
        const ssize_t n = ::read(d_->file.get(), buffer, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw settingsReadError(d_->path, errno);
        return n;
    }
}

void SettingsFileForLoad::rewind() {
    if (::lseek(d_->file.get(), 0, SEEK_SET) != 0) throw settingsReadError(d_->path, errno);
}

}  // namespace velmora
