#pragma once

#include <QStringList>

// velmora-cli serve as a Windows service (Windows only).
namespace velmora::cli {

// velmora-cli service install|uninstall|--help. Exit codes: 0 done (uninstall also when
// there was nothing to remove); 1 the system refused (rights, a service being deleted);
// 3 (kExitUsage) a wrong command line, nothing changed.
int runService(const QStringList& arguments);
inline constexpr int kServiceRefused = 1;

// What the service control manager starts: "serve --service [--log-folder FOLDER] ...".
// Runs serve until the service is stopped; its start, lines and end go to a log file.
int runServeAsService(const QStringList& arguments);

}  // namespace velmora::cli
