#pragma once

#include <QString>
#include <optional>

namespace velmora::cli {

// A module's URL written as in the window's host edit (scheme, address, port), checked before
// anything is sent: only http and https, no user name or password; one without "http://"
// gets the window's hint. Nothing when the HTTP client would send it, else the window's text
// for what is wrong (lines separated by "\n"). The caller passes the text trimmed.
std::optional<QString> urlProblem(const QString& url);

}  // namespace velmora::cli
