#include "platform/Console.h"

#include <cstdio>

namespace velmora::cli {

std::optional<QString> readStdioLine(qsizetype maxBytes) {
    QByteArray line;
    bool ended = false;
    for (int c; (c = std::getchar()) != EOF;) {
        if (c == '\n') {
            ended = true;
            break;
        }
        // A longer line is read to its end, so that nothing of it is left for a later read.
        if (line.size() <= maxBytes) line.append(static_cast<char>(c));
    }
    if ((!ended && line.isEmpty()) || line.size() > maxBytes) return std::nullopt;
    if (line.endsWith('\r')) line.chop(1);
    return QString::fromUtf8(line);
}

}  // namespace velmora::cli
