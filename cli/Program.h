#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <memory>

namespace velmora::cli {

// The exit code of a command line that cannot be run, the same for every sub-command (for
// check it is the monitoring plugins' UNKNOWN).
inline constexpr int kExitUsage = 3;

#ifdef _WIN32
inline constexpr char kProgramName[] = "velmora-cli.exe";
#else
inline constexpr char kProgramName[] = "velmora-cli";
#endif

// What every sub-command runs in: libcurl initialised before any thread starts, and a Qt core
// application (on Windows it gives the arguments as typed, in Unicode).
class Program {
  public:
    Program(int& argc, char** argv);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The arguments after the program's name.
    QStringList arguments() const;

  private:
    std::unique_ptr<QCoreApplication> app_;
};

// "velmora-cli --help", "--version", and the answer to anything else that is not a
// sub-command.
int runTopLevel(const QStringList& arguments);

// Writes the line "velmora-cli <command>: <text> Справка: velmora-cli <command> --help" on
// standard error and returns kExitUsage.
int usageError(const char* command, const QString& text);

// The command's exit code, or `couldNot` when some of its output could not be written (a
// full disk, a closed pipe): then a line on standard error says so, where it still can.
int exitCodeAfterOutput(const char* command, int code, int couldNot);

// Writes a help text on standard output.
int printHelp(const QString& text);

}  // namespace velmora::cli
