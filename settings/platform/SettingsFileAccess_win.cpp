// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <sddl.h>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <string>

#include "SettingsError.h"
#include "platform/SettingsFileAccess.h"
#include "platform/WindowsError.h"

namespace velmora {

namespace {

SettingsError writeError(const QString& path, DWORD error) {
    return SettingsError(QStringLiteral("Не удалось записать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), windowsErrorText(error)));
}

SettingsError readError(const QString& path, DWORD error) {
    return SettingsError(QStringLiteral("Не удалось прочитать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), windowsErrorText(error)));
}

std::wstring native(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

class Handle {
  public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            h_ = other.h_;
            other.h_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    bool isOpen() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    bool close() {
        if (h_ == INVALID_HANDLE_VALUE) return true;
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE h_;
};

void writeAll(HANDLE file, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr))
            throw writeError(path, GetLastError());
        if (written == 0) throw writeError(path, ERROR_WRITE_FAULT);
        data += written;
        left -= written;
    }
}

// Its owner's only: the file holds the profile in the clear and the protected values.
struct OwnerOnly {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    OwnerOnly() {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr);
    }
    ~OwnerOnly() {
        if (attributes.lpSecurityDescriptor) LocalFree(attributes.lpSecurityDescriptor);
    }
    SECURITY_ATTRIBUTES* get() { return attributes.lpSecurityDescriptor ? &attributes : nullptr; }
};

}  // namespace

struct SettingsFileForSave::Impl {
    QString path;
    Handle file;
    bool created = false;

    // A file this Save created and never filled goes again: a failed Save leaves nothing.
    ~Impl() {
        if (created && file.isOpen()) {
            file.close();
            DeleteFileW(native(path).c_str());
        }
    }
};

SettingsFileForSave::SettingsFileForSave(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForSave::~SettingsFileForSave() = default;

std::unique_ptr<SettingsFileForSave> SettingsFileForSave::open(const QString& path) {
    std::unique_ptr<Impl> impl(new Impl{path, Handle(), false});
    // Others may read the file meanwhile, nobody else may write it; delete sharing lets this
    // Save put the new file in its place while the handle holds the others off.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    OwnerOnly ownerOnly;
    HANDLE h = CreateFileW(native(path).c_str(), GENERIC_WRITE, share, ownerOnly.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    impl->created = h != INVALID_HANDLE_VALUE;
    if (!impl->created && GetLastError() == ERROR_FILE_EXISTS)
        h = CreateFileW(native(path).c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    impl->file = Handle(h);
    if (!impl->file.isOpen()) return nullptr;
    return std::unique_ptr<SettingsFileForSave>(new SettingsFileForSave(std::move(impl)));
}

void SettingsFileForSave::replaceContent(const QByteArray& content) {
    if (GetFileType(d_->file.get()) != FILE_TYPE_DISK) {
        // A device cannot be replaced: it gets the bytes themselves.
        writeAll(d_->file.get(), content, d_->path);
        if (!d_->file.close()) throw writeError(d_->path, GetLastError());
        return;
    }
    // The new content goes into a temporary file beside the target, reaches the disk, and
    // only then takes the target's place in one step: a full disk or any other failure
    // leaves the old file as it was.
    const QFileInfo target(d_->path);
    const QString temp = target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                         QStringLiteral(".%1.tmp").arg(QRandomGenerator::system()->generate(), 8,
                                                       16, QLatin1Char('0'));
    OwnerOnly ownerOnly;
    Handle out(CreateFileW(native(temp).c_str(), GENERIC_WRITE, 0, ownerOnly.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.isOpen()) throw writeError(d_->path, GetLastError());
    const auto fail = [&](DWORD error) {
        out.close();
        DeleteFileW(native(temp).c_str());
        return writeError(d_->path, error);
    };
    try {
        writeAll(out.get(), content, d_->path);
    } catch (const SettingsError&) {
        out.close();
        DeleteFileW(native(temp).c_str());
        throw;
    }
    if (!FlushFileBuffers(out.get())) throw fail(GetLastError());
    if (!out.close()) throw fail(GetLastError());
    // ReplaceFileW keeps the old file's attributes and permissions; a file this Save created
    // has nothing to keep and simply gets the new one's place.
    const bool replaced =
        d_->created ? MoveFileExW(native(temp).c_str(), native(d_->path).c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                    : ReplaceFileW(native(d_->path).c_str(), native(temp).c_str(), nullptr,
                                   REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    if (!replaced) throw fail(GetLastError());
    d_->created = false;
    d_->file.close();
}

struct SettingsFileForLoad::Impl {
    QString path;
    Handle file;
    qint64 size = 0;
};

SettingsFileForLoad::SettingsFileForLoad(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForLoad::~SettingsFileForLoad() = default;

std::unique_ptr<SettingsFileForLoad> SettingsFileForLoad::open(const QString& path) {
    std::unique_ptr<Impl> impl(new Impl{path, Handle(), 0});
    // Others may read the file meanwhile, nobody may write it.
    impl->file = Handle(CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl->file.isOpen()) return nullptr;
    // Only a file on a disk: a device such as CON or a pipe would hang the window or never end.
    LARGE_INTEGER size{};
    if (GetFileType(impl->file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(impl->file.get(), &size))
        return nullptr;
    impl->size = size.QuadPart;
    return std::unique_ptr<SettingsFileForLoad>(new SettingsFileForLoad(std::move(impl)));
}

qint64 SettingsFileForLoad::size() const { return d_->size; }

qsizetype SettingsFileForLoad::read(char* buffer, qsizetype size) {
    DWORD n = 0;
    if (!ReadFile(d_->file.get(), buffer, static_cast<DWORD>(size), &n, nullptr))
        throw readError(d_->path, GetLastError());
    return n;
}

}  // namespace velmora
