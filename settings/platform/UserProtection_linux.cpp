#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cerrno>

#include "SettingsError.h"
#include "platform/FileDescriptor.h"
#include "platform/ProtectionKeyFile_linux.h"
#include "platform/UserProtection.h"

namespace velmora {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kKeySize == 32 && kNonceSize == 24);

QString keyFileText(const QString& path) {
    return QStringLiteral("Файл ключа защиты данных «%1»").arg(QDir::toNativeSeparators(path));
}

QString cannotCreateKey(const QString& path) {
    return QStringLiteral("Не удалось создать файл ключа защиты данных «%1»")
        .arg(QDir::toNativeSeparators(path));
}

void initSodium() {
    static const int result = sodium_init();
    if (result < 0) throw SettingsError(QStringLiteral("Не удалось подготовить защиту данных"));
}

struct Key {
    unsigned char bytes[kKeySize];
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

QString configHome() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base directory rules say.
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    if (xdg.startsWith('/')) return QFile::decodeName(xdg);
    return QDir::homePath() + QStringLiteral("/.config");
}

QString keyFolder() { return configHome() + QStringLiteral("/velmora"); }

// False when there is no key file; throws when there is one that must not be used.
bool readKey(const QString& path, Key& key) {
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO in the key's place must not hang the command.
    FileDescriptor fd(
        ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return false;
        if (error == ELOOP)
            throw SettingsError(keyFileText(path) +
                                QStringLiteral(" — символическая ссылка, а не файл"));
        throw SettingsError(keyFileText(path) + QStringLiteral(" не читается: ") +
                            systemError(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw SettingsError(keyFileText(path) + QStringLiteral(" не читается: ") +
                            systemError(errno));
    if (!S_ISREG(st.st_mode))
        throw SettingsError(keyFileText(path) + QStringLiteral(" не является обычным файлом"));
    if (st.st_uid != ::geteuid())
        throw SettingsError(keyFileText(path) +
                            QStringLiteral(" принадлежит другому пользователю"));
    if ((st.st_mode & 077) != 0)
        throw SettingsError(keyFileText(path) +
                            QStringLiteral(" доступен не только владельцу; оставьте доступ только "
                                           "владельцу (права 600)"));
    if (st.st_size != static_cast<off_t>(kKeySize))
        throw SettingsError(keyFileText(path) +
                            QStringLiteral(" повреждён: его размер должен быть 32 байта"));
    size_t done = 0;
    while (done < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.bytes + done, kKeySize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw SettingsError(keyFileText(path) + QStringLiteral(" не читается: ") +
                                systemError(errno));
        if (n == 0)
            throw SettingsError(keyFileText(path) +
                                QStringLiteral(" повреждён: его размер должен быть 32 байта"));
        done += static_cast<size_t>(n);
    }
    return true;
}

// Creates every missing folder of the path with mode 0700.
void makeFolders(const QString& folder) {
    const QByteArray native = QFile::encodeName(folder);
    for (qsizetype slash = native.indexOf('/', 1);; slash = native.indexOf('/', slash + 1)) {
        const QByteArray prefix = slash < 0 ? native : native.left(slash);
        if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST)
            throw SettingsError(
                QStringLiteral("Не удалось создать папку ключа защиты данных «%1»: %2")
                    .arg(QDir::toNativeSeparators(folder), systemError(errno)));
        if (slash < 0) break;
    }
}

void writeKey(int fd, const Key& key) {
    size_t done = 0;
    while (done < kKeySize) {
        const ssize_t n = ::write(fd, key.bytes + done, kKeySize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return;
        }
        done += static_cast<size_t>(n);
    }
    errno = 0;
}

// Writes a fresh key into a file without a name (O_TMPFILE), then links it into place without
// replacing a key that another process has put there meanwhile: racing processes agree on
// one key, and a kill at any point leaves no key or a whole one. A file system without
// unnamed files gets a named temporary that a kill can leave behind.
void createKey(const QString& folder, const QString& path) {
    const auto fail = [&](int error) {
        return SettingsError(cannotCreateKey(path) + QStringLiteral(": ") + systemError(error));
    };
    Key fresh;
    randombytes_buf(fresh.bytes, sizeof fresh.bytes);
    const QByteArray nativeFolder = QFile::encodeName(folder);
    const QByteArray target = QFile::encodeName(path);

    FileDescriptor unnamed(
        ::open(nativeFolder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.isOpen()) {
        if (::fchmod(unnamed.get(), 0600) != 0) throw fail(errno);
        writeKey(unnamed.get(), fresh);
        if (errno != 0 || ::fsync(unnamed.get()) != 0) throw fail(errno);
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", unnamed.get());
        if (::linkat(AT_FDCWD, self, AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) != 0 &&
            errno != EEXIST &&
            ::linkat(unnamed.get(), "", AT_FDCWD, target.constData(), AT_EMPTY_PATH) != 0 &&
            errno != EEXIST)
            throw fail(errno);
        FileDescriptor dir(::open(nativeFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.isOpen()) ::fsync(dir.get());
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw fail(errno);

    unsigned char tag[8];
    randombytes_buf(tag, sizeof tag);
    const QByteArray temp =
        nativeFolder + "/.protection.key." + QByteArray(reinterpret_cast<char*>(tag), 8).toHex();
    FileDescriptor fd(
        ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw fail(errno);
    const auto discard = [&](int error) {
        ::unlink(temp.constData());
        return fail(error);
    };
    if (::fchmod(fd.get(), 0600) != 0) throw discard(errno);
    writeKey(fd.get(), fresh);
    if (errno != 0) throw discard(errno);
    if (::fsync(fd.get()) != 0 || fd.close() != 0) throw discard(errno);
    if (::link(temp.constData(), target.constData()) != 0 && errno != EEXIST) {
        // File systems without hard links: a rename that never replaces does the same.
        if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(),
                        RENAME_NOREPLACE) == 0)
            return;
        if (errno != EEXIST) throw discard(errno);
    }
    ::unlink(temp.constData());
}

bool loadKey(Key& key, bool create) {
    const QString path = protectionKeyPath();
    if (readKey(path, key)) return true;
    if (!create) return false;
    const QString folder = keyFolder();
    makeFolders(folder);
    createKey(folder, path);
    if (!readKey(path, key)) throw SettingsError(cannotCreateKey(path));
    return true;
}

}  // namespace

QString protectionKeyPath() { return keyFolder() + QStringLiteral("/protection.key"); }

QByteArray protectForUser(const QByteArray& plain) {
    initSodium();
    Key key;
    loadKey(key, true);
    QByteArray sealed(1 + kNonceSize + plain.size() + kTagSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    out[0] = kVersion;
    randombytes_buf(out + 1, kNonceSize);
    unsigned long long sealedSize = 0;
    // The version byte is authenticated too, so it cannot be changed unnoticed.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + 1 + kNonceSize, &sealedSize,
        reinterpret_cast<const unsigned char*>(plain.constData()),
        static_cast<unsigned long long>(plain.size()), out, 1, nullptr, out + 1, key.bytes);
    return sealed;
}

std::optional<QByteArray> unprotectForUser(const QByteArray& sealed) {
    if (sealed.size() < static_cast<qsizetype>(1 + kNonceSize + kTagSize)) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
    if (in[0] != kVersion) return std::nullopt;
    try {
        initSodium();
        Key key;
        if (!loadKey(key, false)) return std::nullopt;
        QByteArray plain(sealed.size() - 1 - kNonceSize - kTagSize, Qt::Uninitialized);
        unsigned long long plainSize = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(plain.data()), &plainSize, nullptr,
                in + 1 + kNonceSize,
                static_cast<unsigned long long>(sealed.size()) - 1 - kNonceSize, in, 1, in + 1,
                key.bytes) != 0)
            return std::nullopt;
        return plain;
    } catch (...) {
        // A key that cannot be read or memory for the text: the value reads as one this user
        // cannot unprotect, which Load reports like any other.
        return std::nullopt;
    }
}

}  // namespace velmora
