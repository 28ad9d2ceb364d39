// velmora-cli serve where the build has no HTTP server layer (the Windows build).
#include "Program.h"
#include "Serve.h"
#include "platform/Console.h"

namespace velmora::cli {

int runServe(int, char**) { return runServe(QStringList()); }

int runServe(const QStringList&) {
    writeText(Stream::Err,
              QStringLiteral("%1 serve: в этой сборке нет экспортёра Prometheus; он есть в "
                             "сборке для Linux.\n")
                  .arg(QString::fromUtf8(kProgramName)));
    return kServeCannotStart;
}

}  // namespace velmora::cli
