#pragma once

#include <QStringList>

namespace velmora::cli {

// velmora-cli check: one module, as a monitoring plugin (Nagios, Icinga, Naemon, Zabbix's
// external checks) reports it: one line "LM <STATE> - text | performance data" on standard
// output, exit code 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
enum class PluginState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

int runCheck(const QStringList& arguments);

}  // namespace velmora::cli
