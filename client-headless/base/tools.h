#pragma once
// Running the system tools (wg, ip). Never through a shell: arguments reach
// the program exactly as given, whatever they contain.
#include <optional>
#include <string>
#include <vector>

namespace vexo {

/// The PATH search: the first directory holding a non-directory file this
/// process may execute decides. A hit in a relative or empty entry fails, as
/// does an empty or unset PATH. A name containing "/" is used as it is.
/// Returns the full path, or nullopt with `error` set.
std::optional<std::string> lookPath(const std::string& name, std::string* error = nullptr);

/// Same, against an explicit PATH value (for tests).
std::optional<std::string> lookPathIn(const std::string& name, const char* pathEnv,
                                      std::string* error = nullptr);

struct CommandResult {
  bool ok = false;        // started, and exited with status 0
  std::string output;     // stdout and stderr together, in arrival order
};

/// Empty stdin; stdout and stderr collected into one buffer. A tool that
/// cannot be started gives ok=false and an empty buffer.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args);

struct OutputResult {
  bool ok = false;
  std::string output;  // stdout only
  std::string error;   // "exit status N", "signal: NAME", or why it could not start
};

/// Writes `input` (when given) to stdin and closes it; returns stdout.
OutputResult runOutput(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt);

/// runOutput with empty input, except that the first field of the output (up
/// to the first tab or newline) is dropped as it is read and never stored: the
/// private key that `wg show IFACE dump` prints there. The read buffer is
/// wiped, on every path.
OutputResult runOutputWithoutFirstField(const std::string& program, const std::vector<std::string>& args);

/// runCommand with `input` written to stdin (and then closed).
CommandResult runCommandWithInput(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input);

/// Runs to the end with empty input, output discarded, result ignored.
void runQuiet(const std::string& program, const std::vector<std::string>& args);

/// The program and its arguments joined by single spaces.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

/// Name of a signal as the error descriptions use it ("killed", "terminated").
std::string signalName(int sig);

}  // namespace vexo
