#pragma once

#include <functional>

#include "Dialogs.h"
#include "HttpClient.h"

namespace velmora {

// What the Initialisation command needs of the window: the four edits' texts (read when
// needed), the dialogs seam and the window's HTTP client.
struct InitCommandContext {
    std::function<QString()> hostText;      // edLMHost
    std::function<QString()> tokenText;     // edToken
    std::function<QString()> profileText;   // edProfile
    std::function<QString()> passwordText;  // edPassword
    // The wait cursor while a request blocks the window.
    std::function<void(bool busy)> showBusy;
    Dialogs& dialogs;
    HttpClient& client;  // NetHTTPClient1
};

// The Initialisation command: checks the settings and the Local Module's current status,
// refuses or asks where the status calls for it, and sends the initialisation request.
void runInitCommand(const InitCommandContext& ctx);

}  // namespace velmora
