#pragma once

#include <QTextEdit>
#include <functional>

#include "Dialogs.h"
#include "HttpClient.h"

namespace velmora {

// What the Status command needs of the window.
struct StatusCommandContext {
    std::function<QString()> hostText;  // the text of edLMHost, read each time it is needed
    QTextEdit* report;                  // RichEdit1
    Dialogs& dialogs;
    HttpClient& client;                 // NetHTTPClient1
    // Lets the window paint the cleared report; false when the window went away meanwhile.
    std::function<bool()> pause;
};

// The Status command: checks the host, clears the report, pauses, fetches the status
// answer synchronously and renders the report, or tells the user what went wrong.
void runStatusCommand(const StatusCommandContext& ctx);

}  // namespace velmora
