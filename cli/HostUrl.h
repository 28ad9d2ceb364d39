#pragma once

#include <QString>
#include <optional>

namespace velmora::cli {

// A module's address: scheme (http or https), host and port, and at most a trailing slash.
// The module's paths are ours to add, so a path, a query, a fragment, a user name or password
// and any control character (NUL included, which would cut the text the client is given) are
// refused, each in words of its own; one without "http://" gets the window's hint. Nothing
// when the address is usable, else the text for what is wrong (lines separated by "\n").
// The caller passes the text trimmed.
std::optional<QString> urlProblem(const QString& url);

// The address that paths are appended to: the text without its trailing slash, so that
// "http://host:5995/" asks for "/api/v2/status", not "//api/v2/status".
QString moduleBase(const QString& url);

}  // namespace velmora::cli
