#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SettingsError.h"
#include "platform/FileDescriptor.h"
#include "platform/SettingsFileAccess.h"

namespace velmora {

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

SettingsError writeError(const QString& path, int error) {
    return SettingsError(QStringLiteral("Не удалось записать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), systemError(error)));
}

SettingsError readError(const QString& path, int error) {
    return SettingsError(QStringLiteral("Не удалось прочитать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), systemError(error)));
}

void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw writeError(path, n < 0 ? errno : EIO);
        data += n;
        left -= n;
    }
}

}  // namespace

struct SettingsFileForSave::Impl {
    QString path;       // as the user chose it, for messages
    QByteArray target;  // the file the path leads to, symbolic links followed
    FileDescriptor file;
    bool created = false;  // the file did not exist before this Save

    // A file this Save created and never filled goes again: a failed Save leaves nothing.
    ~Impl() {
        if (created && file.isOpen()) ::unlink(target.constData());
    }
};

SettingsFileForSave::SettingsFileForSave(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForSave::~SettingsFileForSave() = default;

std::unique_ptr<SettingsFileForSave> SettingsFileForSave::open(const QString& path) {
    std::unique_ptr<Impl> impl(new Impl{path, QFile::encodeName(path), FileDescriptor(-1)});
    // The target is opened for writing, and locked, although the new content goes to a
    // temporary file: a file that may not be written (read-only, another instance's) is
    // refused as before, and the lock keeps other instances' Save and Load out meanwhile.
    // O_NONBLOCK: a FIFO without a reader fails here instead of hanging the window.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    impl->file = FileDescriptor(::open(impl->target.constData(), flags | O_CREAT | O_EXCL, 0600));
    impl->created = impl->file.isOpen();
    if (!impl->created && errno == EEXIST)
        impl->file = FileDescriptor(::open(impl->target.constData(), flags));
    const int fd = impl->file.get();
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) throw writeError(path, errno);
    // The replacement goes where the file really is, not over a symbolic link to it.
    if (char* real = ::realpath(impl->target.constData(), nullptr)) {
        impl->target = real;
        ::free(real);
    }
    return std::unique_ptr<SettingsFileForSave>(new SettingsFileForSave(std::move(impl)));
}

void SettingsFileForSave::replaceContent(const QByteArray& content) {
    const int fd = d_->file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw writeError(d_->path, errno);
    if (!S_ISREG(st.st_mode)) {
        // A device or a FIFO cannot be replaced: it gets the bytes themselves.
        writeAll(fd, content, d_->path);
        if (d_->file.close() != 0) throw writeError(d_->path, errno);
        return;
    }

    // The new content goes into a temporary file beside the target, reaches the disk, and
    // only then takes the target's place in one step: a full disk or any other failure
    // leaves the old file as it was.
    const qsizetype slash = d_->target.lastIndexOf('/');
    const QByteArray folder =
        slash < 0 ? QByteArray(".") : d_->target.left(std::max<qsizetype>(slash, 1));
    const QByteArray name = slash < 0 ? d_->target : d_->target.mid(slash + 1);
    QByteArray temp = folder + "/." + name + ".XXXXXX";
    FileDescriptor out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out.isOpen()) throw writeError(d_->path, errno);
    const auto fail = [&](int error) {
        ::unlink(temp.constData());
        return writeError(d_->path, error);
    };
    // A new file is its owner's only (it holds the profile in the clear); a replaced one
    // keeps its owner and permissions.
    const mode_t permissions = d_->created ? 0600 : (st.st_mode & 07777);
    if (!d_->created && ::fchown(out.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
        throw fail(errno);
    if (::fchmod(out.get(), permissions) != 0) throw fail(errno);
    try {
        writeAll(out.get(), content, d_->path);
    } catch (const SettingsError&) {
        ::unlink(temp.constData());
        throw;
    }
    if (::fsync(out.get()) != 0) throw fail(errno);
    if (out.close() != 0) throw fail(errno);
    if (::rename(temp.constData(), d_->target.constData()) != 0) throw fail(errno);
    // The new name reaches the disk too; a failure here no longer loses anything.
    FileDescriptor dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isOpen()) ::fsync(dir.get());
    d_->created = false;
    d_->file.close();
}

struct SettingsFileForLoad::Impl {
    QString path;
    FileDescriptor file;
    qint64 size = 0;
};

SettingsFileForLoad::SettingsFileForLoad(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForLoad::~SettingsFileForLoad() = default;

std::unique_ptr<SettingsFileForLoad> SettingsFileForLoad::open(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    std::unique_ptr<Impl> impl(new Impl{
        path,
        FileDescriptor(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))});
    const int fd = impl->file.get();
    struct stat st {};
    // Only a regular file: a folder cannot be read, a FIFO would hang the window and a device
    // such as /dev/zero never ends.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(fd, LOCK_SH | LOCK_NB) != 0)
        return nullptr;
    impl->size = st.st_size;
    return std::unique_ptr<SettingsFileForLoad>(new SettingsFileForLoad(std::move(impl)));
}

qint64 SettingsFileForLoad::size() const { return d_->size; }

qsizetype SettingsFileForLoad::read(char* buffer, qsizetype size) {
    for (;;) {
        const ssize_t n = ::read(d_->file.get(), buffer, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw readError(d_->path, errno);
        return n;
    }
}

}  // namespace velmora
