#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vexo::coord {

struct CommandResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;    // valid when the program exited normally
    int termSignal = 0;   // non-zero when a signal ended it
    std::string output;   // stdout and stderr interleaved, truncated to a bounded size
    std::string error;    // why it could not be started

    bool ok() const { return started && !timedOut && termSignal == 0 && exitCode == 0; }
    std::string describe() const;
};

// Runs argv[0] (searched on PATH when it has no '/') without a shell, stdin
// from /dev/null, no inherited descriptors, default signal handling. A program
// still running at the deadline is killed; the child is always reaped.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace vexo::coord
