#pragma once

#include <functional>

#include "Dialogs.h"
#include "HttpClient.h"
#include "StatusReport.h"

namespace velmora {

// What the Status command says of an answer that is not a status object; velmora-cli too.
inline constexpr char kIncorrectServerAnswer[] = "Некорректный ответ сервера";

// What the Status command needs of the window: the host edit's text (read each time it is
// needed), the report area's two operations, the pause, the dialogs and the HTTP client.
struct StatusCommandContext {
    std::function<QString()> hostText;                    // edLMHost
    std::function<void()> clearReport;                    // RichEdit1: one empty line
    std::function<void(const StatusReport&)> showReport;  // RichEdit1: appends the sections
    // Lets the window paint the cleared report; false when the window went away meanwhile.
    std::function<bool()> pause;
    // The wait cursor while the request blocks the window.
    std::function<void(bool busy)> showBusy;
    Dialogs& dialogs;
    HttpClient& client;  // NetHTTPClient1
};

// The Status command: checks the host, clears the report, pauses, fetches the status
// answer synchronously and shows the report, or tells the user what went wrong.
void runStatusCommand(const StatusCommandContext& ctx);

}  // namespace velmora
