// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <sddl.h>

#include <QDir>
#include <QFileInfo>
#include <string>
#include <vector>

#include "SettingsError.h"
#include "platform/SettingsFileAccess.h"

namespace velmora {

namespace {

// A copy that a kill left behind has this name beside its target; the next Save removes it.
const QString kTemporarySuffix = QStringLiteral(".velmora-save");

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
            throw settingsWriteError(path, GetLastError());
        if (written == 0) throw settingsWriteError(path, ERROR_WRITE_FAULT);
        data += written;
        left -= written;
    }
}

// The user's own: the file holds the profile in the clear and the protected values. The
// access entry names the user's SID: an entry for OWNER RIGHTS alone becomes Unix mode 000
// under Wine (and on some Samba shares), and nobody could open the file again.
class UserOnly {
  public:
    UserOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> user(size);
        wchar_t* sid = nullptr;
        if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
            const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(
                sddl.c_str(), SDDL_REVISION_1, &attributes_.lpSecurityDescriptor, nullptr);
            LocalFree(sid);
        }
        CloseHandle(token);
    }
    ~UserOnly() {
        if (attributes_.lpSecurityDescriptor) LocalFree(attributes_.lpSecurityDescriptor);
    }
    UserOnly(const UserOnly&) = delete;
    UserOnly& operator=(const UserOnly&) = delete;
    SECURITY_ATTRIBUTES* get() { return attributes_.lpSecurityDescriptor ? &attributes_ : nullptr; }

  private:
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// The content over the old one, in the same file.
void writeInPlace(HANDLE file, const QByteArray& content, const QString& path) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        throw settingsWriteError(path, GetLastError());
    }
    writeAll(file, content, path);
    if (!SetEndOfFile(file) || !FlushFileBuffers(file))
        throw settingsWriteError(path, GetLastError());
}

}  // namespace

// The name of Save's own copy beside the file.
static QString temporaryFor(const QString& path) {
    const QFileInfo target(path);
    return target.absolutePath() + QStringLiteral("/.") + target.fileName() + kTemporarySuffix;
}

struct SettingsFileForSave::Impl {
    QString path;
    Handle file;
    bool created = false;
    // A new file: `file` is the copy under this name, which takes the file's name only when
    // it is complete. A kill leaves at most the copy, which the next Save of the file removes.
    QString copy;

    // A file this Save created and never filled goes again: a failed Save leaves nothing.
    ~Impl() {
        if (created && !copy.isEmpty()) {
            file.close();
            DeleteFileW(native(copy).c_str());
        } else if (created && file.isOpen()) {
            file.close();
            DeleteFileW(native(path).c_str());
        }
    }
};

SettingsFileForSave::SettingsFileForSave(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForSave::~SettingsFileForSave() = default;

std::unique_ptr<SettingsFileForSave> SettingsFileForSave::open(const QString& path) {
    std::unique_ptr<Impl> impl(new Impl{path, Handle(), false, QString()});
    if (GetFileAttributesW(native(path).c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
        // Held without sharing, the copy keeps another Save of the same new name out.
        const QString copy = temporaryFor(path);
        DeleteFileW(native(copy).c_str());
        UserOnly userOnly;
        impl->file = Handle(CreateFileW(native(copy).c_str(), GENERIC_WRITE, 0, userOnly.get(),
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!impl->file.isOpen()) return nullptr;
        impl->created = true;
        impl->copy = copy;
        return std::unique_ptr<SettingsFileForSave>(new SettingsFileForSave(std::move(impl)));
    }
    // Others may read the file meanwhile, nobody else may write it; delete sharing lets this
    // Save put the new file in its place while the handle holds the others off.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    UserOnly userOnly;
    HANDLE h = CreateFileW(native(path).c_str(), GENERIC_WRITE, share, userOnly.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    impl->created = h != INVALID_HANDLE_VALUE;
    if (!impl->created && GetLastError() == ERROR_FILE_EXISTS)
        h = CreateFileW(native(path).c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    impl->file = Handle(h);
    if (!impl->file.isOpen()) return nullptr;
    // A pipe would wait for its reader; a device such as NUL gets the bytes as before.
    const DWORD type = GetFileType(impl->file.get());
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) return nullptr;
    return std::unique_ptr<SettingsFileForSave>(new SettingsFileForSave(std::move(impl)));
}

void SettingsFileForSave::replaceContent(const QByteArray& content) {
    if (!d_->copy.isEmpty()) {
        writeAll(d_->file.get(), content, d_->path);
        if (!FlushFileBuffers(d_->file.get()) || !d_->file.close())
            throw settingsWriteError(d_->path, GetLastError());
        // Never over a file that another program has made meanwhile.
        if (!MoveFileExW(native(d_->copy).c_str(), native(d_->path).c_str(),
                         MOVEFILE_WRITE_THROUGH))
            throw settingsWriteError(d_->path, GetLastError());
        d_->created = false;
        return;
    }
    if (GetFileType(d_->file.get()) != FILE_TYPE_DISK) {
        writeAll(d_->file.get(), content, d_->path);
        if (!d_->file.close()) throw settingsWriteError(d_->path, GetLastError());
        return;
    }
    // The new content goes into a file beside the target and reaches the disk first: a full
    // disk fails before the old content is touched. This Save holds the target: a copy of that
    // name is what a kill left behind.
    const QString temp = temporaryFor(d_->path);
    DeleteFileW(native(temp).c_str());
    UserOnly userOnly;
    Handle out(CreateFileW(native(temp).c_str(), GENERIC_WRITE, 0, userOnly.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // A folder this user may not create files in: the file is written in place.
    if (!out.isOpen() && GetLastError() != ERROR_ACCESS_DENIED &&
        GetLastError() != ERROR_FILE_EXISTS)
        throw settingsWriteError(d_->path, GetLastError());
    const auto discard = [&] {
        out.close();
        DeleteFileW(native(temp).c_str());
    };
    const bool copied = out.isOpen();
    if (copied) {
        try {
            writeAll(out.get(), content, d_->path);
        } catch (const SettingsError&) {
            discard();
            throw;
        }
        if (!FlushFileBuffers(out.get()) || !out.close()) {
            const DWORD error = GetLastError();
            discard();
            throw settingsWriteError(d_->path, error);
        }
    }
    // Another link to the file must see the new content: it is written in place. So is a file
    // this Save created: it has nothing to lose, and no file can take the place of one that
    // is open (this Save's own handle holds it).
    BY_HANDLE_FILE_INFORMATION info{};
    const bool oneLink =
        GetFileInformationByHandle(d_->file.get(), &info) && info.nNumberOfLinks == 1;
    if (!copied || !oneLink || d_->created) {
        if (copied) discard();
        writeInPlace(d_->file.get(), content, d_->path);
        d_->created = false;
        if (!d_->file.close()) throw settingsWriteError(d_->path, GetLastError());
        return;
    }
    // ReplaceFileW keeps the old file's attributes and access list.
    if (!ReplaceFileW(native(d_->path).c_str(), native(temp).c_str(), nullptr,
                      REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        const DWORD error = GetLastError();
        discard();
        throw settingsWriteError(d_->path, error);
    }
    d_->file.close();
}

struct SettingsFileForLoad::Impl {
    QString path;
    Handle file;
};

SettingsFileForLoad::SettingsFileForLoad(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SettingsFileForLoad::~SettingsFileForLoad() = default;

std::unique_ptr<SettingsFileForLoad> SettingsFileForLoad::open(const QString& path) {
    std::unique_ptr<Impl> impl(new Impl{path, Handle()});
    // Others may read the file meanwhile, nobody may write it.
    impl->file = Handle(CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl->file.isOpen()) return nullptr;
    // Only a file on a disk: a device such as CON or a pipe would hang the window or never end.
    if (GetFileType(impl->file.get()) != FILE_TYPE_DISK) return nullptr;
    return std::unique_ptr<SettingsFileForLoad>(new SettingsFileForLoad(std::move(impl)));
}

SettingsFileForLoad::Stamp SettingsFileForLoad::stamp() const {
    FILE_BASIC_INFO times{};
    LARGE_INTEGER size{};
    if (!GetFileInformationByHandleEx(d_->file.get(), FileBasicInfo, &times, sizeof times) ||
        !GetFileSizeEx(d_->file.get(), &size))
        throw settingsReadError(d_->path, GetLastError());
    return {size.QuadPart, times.LastWriteTime.QuadPart, times.ChangeTime.QuadPart};
}

qsizetype SettingsFileForLoad::read(char* buffer, qsizetype size) {
    DWORD n = 0;
    if (!ReadFile(d_->file.get(), buffer, static_cast<DWORD>(size), &n, nullptr))
        throw settingsReadError(d_->path, GetLastError());
    return n;
}

void SettingsFileForLoad::rewind() {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(d_->file.get(), start, nullptr, FILE_BEGIN))
        throw settingsReadError(d_->path, GetLastError());
}

}  // namespace velmora
