#include "platform/SettingsFileAccess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "SettingsError.h"
#include "platform/FileDescriptor.h"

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
    QString path;
    FileDescriptor file;
};

SettingsFileForSave::SettingsFileForSave(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForSave::~SettingsFileForSave() = default;

std::unique_ptr<SettingsFileForSave> SettingsFileForSave::open(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // No O_TRUNC: the file is emptied only once the lock is held, so a file that another
    // instance is writing is left exactly as it was. O_NONBLOCK: a FIFO without a reader
    // fails here instead of hanging the window.
    std::unique_ptr<Impl> impl(new Impl{
        path, FileDescriptor(::open(native.constData(),
                                    O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666))});
    const int fd = impl->file.get();
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw writeError(path, errno);
    return std::unique_ptr<SettingsFileForSave>(new SettingsFileForSave(std::move(impl)));
}

void SettingsFileForSave::replaceContent(const QByteArray& content) {
    const int fd = d_->file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw writeError(d_->path, errno);
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) throw writeError(d_->path, errno);
    writeAll(fd, content, d_->path);
    if (d_->file.close() != 0) throw writeError(d_->path, errno);
}

struct SettingsFileForLoad::Impl {
    QString path;
    FileDescriptor file;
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
    return std::unique_ptr<SettingsFileForLoad>(new SettingsFileForLoad(std::move(impl)));
}

qsizetype SettingsFileForLoad::read(char* buffer, qsizetype size) {
    for (;;) {
        const ssize_t n = ::read(d_->file.get(), buffer, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw readError(d_->path, errno);
        return n;
    }
}

}  // namespace velmora
