/*
 * Runs one external command without a shell, captures its stdout and stderr together, and kills it
 * if it outlasts a deadline. runCommand validates the arguments, spawns the child with a clean
 * signal state and few inherited descriptors, reads the pipe until end of file or timeout, then
 * reaps the child. The CommandResult records how far that got, and describe() turns it into one
 * message for callers to show.
 */
#include "vexo_coordinator/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace vexo::coord {

namespace {

// Limits what is kept, not what is read; the rest of the output is drained and dropped.
constexpr std::size_t kMaxOutput = 64 * 1024;

std::string errnoText(int code) { return std::generic_category().message(code); }

// Ties the two spawn structures to scope, so each early return in runCommand destroys them.
// Copying is disabled because two copies would destroy the same structures twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

std::string CommandResult::describe() const {
    if (!started) return "could not start: " + error;
    // The timeout is tested first because a child killed for it also reports a signal, and the
    // timeout is the more useful cause.
    std::string text = timedOut            ? std::string("timed out and was killed")
                       : termSignal != 0   ? "killed by signal " + std::to_string(termSignal)
                                           : "exited with status " + std::to_string(exitCode);
    if (!output.empty()) {
        std::string trimmed = output;
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
        text += ": " + trimmed;
    }
    return text;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CommandResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "empty command";
        return result;
    }
    for (const auto& arg : argv) {
        // A NUL would silently cut the argument short.
        if (arg.find('\0') != std::string::npos) {
            result.error = "argument contains a NUL character";
            return result;
        }
    }

    int fds[2];
    // Close-on-exec keeps a child spawned at the same time by another thread from inheriting the
    // write end, which would delay end of file here.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = "pipe: " + errnoText(errno);
        return result;
    }

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive exec while the
    // originals do not.
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
    // Listening and client sockets must not outlive us inside a stuck child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The servers block termination signals and ignore SIGPIPE; both would
    // otherwise be inherited across exec.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // Borrows pointers from argv, which stays alive for the whole call. The const_cast is needed
    // because the spawn interface takes non-const pointers.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // Searches PATH for a name without a slash. The error is the return value, not errno, so rc is
    // what gets formatted below.
    int rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    // The parent must drop its write end, or the read loop would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.error = argv[0] + ": " + errnoText(rc);
        return result;
    }
    result.started = true;

    // One fixed deadline covers the whole read loop, so steady output cannot extend it. The steady
    // clock ignores changes to the wall time.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        // Waking at least once a second keeps the value within int for a very long timeout; the
        // loop then recomputes what is left.
        int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            kill(pid, SIGKILL);
            break;
        }
        if (ready == 0) continue;
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            // With 65000 bytes stored there is room for 536 more. At the limit room is 0, but
            // reading goes on so that the child does not block on a full pipe.
            std::size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
            result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);

    int status = 0;
    // End of file, timeout and poll failure all lead here, so a started child does not linger as a
    // zombie.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = "waitpid: " + errnoText(errno);
            return result;
        }
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    return result;
}

}  // namespace vexo::coord
