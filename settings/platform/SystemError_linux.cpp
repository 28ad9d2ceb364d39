#include <cerrno>

#include "platform/SystemError.h"

namespace velmora {

SystemProblem systemProblem(SystemErrorCode code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return SystemProblem::AccessDenied;
        case ENOSPC:
            return SystemProblem::DiskFull;
        case EDQUOT:
            return SystemProblem::QuotaExceeded;
        case EFBIG:
            return SystemProblem::FileTooLarge;
        case EROFS:
            return SystemProblem::ReadOnlyFileSystem;
        case ENOENT:
            return SystemProblem::NotFound;
        case ENOTDIR:
            return SystemProblem::NotAFolder;
        case ENAMETOOLONG:
            return SystemProblem::NameTooLong;
        case EAGAIN:
        case EBUSY:
        case ETXTBSY:
            return SystemProblem::InUse;
        case EMFILE:
        case ENFILE:
            return SystemProblem::TooManyOpenFiles;
        case ENOMEM:
            return SystemProblem::OutOfMemory;
        case EIO:
            return SystemProblem::InputOutput;
        default:
            return SystemProblem::Other;
    }
}

}  // namespace velmora
