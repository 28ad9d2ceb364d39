#pragma once

#include <string>
#include <vector>

#include "Fleet.h"
#include "LmSim.h"

namespace velmora::lmsim {

extern const char kUsage[];
// "velmora-lm-sim <package version>" and the version the simulated module reports.
std::string versionText();
// The first line on standard output, which scripts wait for: "velmora-lm-sim <package
// version> (simulated module version <version>) listening on <where>".
std::string listeningLine(const std::string& simulatedVersion, const std::string& where);

struct CommandLine {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::Run;
    std::string error;  // for UsageError
    ListenAddress listen{"127.0.0.1", 5995};
    std::string listenText = "127.0.0.1:5995";
    SimOptions options;
    bool generatedProfile = true;
    bool generatedPassword = true;
    bool stateGiven = false;  // --state: a fleet starts every module in it
    FleetOptions fleet;
    std::vector<std::string> notes;  // worth a word on standard error, not an error
};

// The arguments after the program's name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace velmora::lmsim
