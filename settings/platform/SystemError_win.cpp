#include <windows.h>

#include "platform/SystemError.h"

namespace velmora {

namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

}  // namespace

SystemProblem systemProblem(SystemErrorCode code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return SystemProblem::AccessDenied;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return SystemProblem::DiskFull;
        case kDiskQuotaExceeded:
            return SystemProblem::QuotaExceeded;
        case ERROR_FILE_TOO_LARGE:
            return SystemProblem::FileTooLarge;
        case ERROR_WRITE_PROTECT:
            return SystemProblem::ReadOnlyFileSystem;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return SystemProblem::NotFound;
        case ERROR_DIRECTORY:
            return SystemProblem::NotAFolder;
        case ERROR_FILENAME_EXCED_RANGE:
            return SystemProblem::NameTooLong;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return SystemProblem::InUse;
        case ERROR_TOO_MANY_OPEN_FILES:
            return SystemProblem::TooManyOpenFiles;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return SystemProblem::OutOfMemory;
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_CRC:
        case ERROR_IO_DEVICE:
            return SystemProblem::InputOutput;
        default:
            return SystemProblem::Other;
    }
}

}  // namespace velmora
