#pragma once

#include <QStringList>

namespace velmora::cli {

// velmora-cli serve: a Prometheus exporter for Local Modules (the multi-target pattern).
// Exit codes: 0 asked to stop (a signal, a console event, the service's stop); 1 cannot
// listen or start; 3 (kExitUsage) a wrong command line.
inline constexpr int kServeCannotStart = 1;

// The default address: beside the module's own 5995, on loopback only.
inline constexpr char kDefaultListen[] = "127.0.0.1:5997";

// The command line as main() got it: the program, "serve", then serve's own arguments.
// A QCoreApplication exists (velmora::cli::Program).
int runServe(int argc, char** argv);
// serve's own arguments.
int runServe(const QStringList& arguments);

// serve's arguments checked as runServe checks them before it listens (the files read, the
// lines they skip reported), spelt out in full with the files' absolute paths: a service
// started elsewhere, later and in another folder serves the same. Throws UsageError.
QStringList checkedServeArguments(const QStringList& arguments);

}  // namespace velmora::cli
