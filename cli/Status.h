#pragma once

#include <QStringList>

namespace velmora::cli {

// velmora-cli status: many modules at once, a table or JSON Lines in input order.
// Exit codes: 0 every module answered ready; 1 some answered another state; 2 some could not
// be asked, answered something that is not a status, or a hosts line names no module;
// 3 (kExitUsage) a wrong command line.
inline constexpr int kStatusAllReady = 0;
inline constexpr int kStatusOtherState = 1;
inline constexpr int kStatusUnanswered = 2;

// The most requests at once that --jobs takes: a thread each.
inline constexpr int kMaxJobs = 1024;
// The longest --timeout: the client's own deadline for a whole request.
inline constexpr int kMaxTimeoutSeconds = 180;

int runStatus(const QStringList& arguments);

}  // namespace velmora::cli
