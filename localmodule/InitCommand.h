#pragma once

#include <functional>
#include <optional>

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

// How a run of the command ended, for a front end that says more than its boxes (the window
// shows the boxes only; velmora-cli turns this into its exit code and its log line).
struct InitOutcome {
    enum class Stage {
        SettingMissing,     // a check of the four settings failed; nothing was sent
        StatusUnavailable,  // the status request failed, was not 200 or gave no status value
        Declined,           // the status value refused it (initialization, failure)
        NotConfirmed,       // the question was answered No
        InitFailed,         // the initialisation request failed; it may have arrived
        InitRejected,       // the initialisation request was answered with another code
        Started,            // the initialisation request was answered with 200
    };
    Stage stage = Stage::SettingMissing;
    int statusCode = 0;  // of the last answer that came, 0 for none
    QString reasonPhrase{};
    std::optional<NetworkFailureData> failure{};  // of the request that failed
};

// The Initialisation command: checks the settings and the Local Module's current status,
// refuses or asks where the status calls for it, and sends the initialisation request.
InitOutcome runInitCommand(const InitCommandContext& ctx);

}  // namespace velmora
