#pragma once

namespace velmora {

#ifdef _WIN32
using SystemErrorCode = unsigned long;  // GetLastError()
#else
using SystemErrorCode = int;  // errno
#endif

// The failures a settings file or the key file meets often enough to be named.
enum class SystemProblem {
    AccessDenied,
    DiskFull,
    QuotaExceeded,
    FileTooLarge,
    ReadOnlyFileSystem,
    NotFound,
    NotAFolder,
    NameTooLong,
    InUse,
    TooManyOpenFiles,
    OutOfMemory,
    InputOutput,
    Other,
};

// Which of them a code of this system stands for.
SystemProblem systemProblem(SystemErrorCode code);

}  // namespace velmora
