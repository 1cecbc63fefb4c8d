// The tool runner: PATH lookup, and the three ways of running a tool, against
// tiny shell scripts in a scratch directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_env.h"
#include "base/tools.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vexo::testsupport::EnvGuard;
using vexo::testsupport::TempDir;
namespace fs = std::filesystem;

// Only guards against a hang; never a measure of speed.
constexpr auto kHangGuard = 10s;

// A file that cannot be opened gives an empty string, not an error. Callers lean on that: a pid
// file not yet written means nothing to kill, and a missing result file fails the comparison with
// its expected text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << text; }
  // The inner scope above has closed and flushed the stream by now. That matters for scripts that
  // are run right afterwards, as Linux refuses to execute a file that is still open for writing.
  // Setting the mode explicitly also keeps the umask out of it.
  fs::permissions(p, mode);
}

/// Restores a signal's disposition when the test ends.
class SignalDispositionGuard {
 public:
  // The previous disposition goes into old_ and the destructor puts it back, so guards for the
  // same signal may nest as long as they end in reverse order, which scopes and members give for
  // free. A disposition belongs to the whole process, so every thread sees the change.
  SignalDispositionGuard(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &old_);
  }
  ~SignalDispositionGuard() { ::sigaction(sig_, &old_, nullptr); }
  SignalDispositionGuard(const SignalDispositionGuard&) = delete;
  SignalDispositionGuard& operator=(const SignalDispositionGuard&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

/// Runs the test with its own stdin on a pipe that holds unread data and stays
/// open: a child that inherited it would print that data and never see its end.
class BusyStdin {
 public:
  BusyStdin() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    // The real stdin is kept under another number before descriptor 0 is replaced. After that only
    // writer_ is held for the pipe's write end; while it is open, a reader of descriptor 0 gets
    // the 16 bytes and then blocks instead of seeing an end of file.
    saved_ = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    writer_ = p[1];
    (void)!::write(writer_, "inherited stdin\n", 16);
  }
  /// Lets a child that did inherit it finish.
  void release() {
    // May be called more than once: writer_ becomes -1 after the first close, so the destructor's
    // own call does not close a number that may since belong to something else.
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  ~BusyStdin() {
    release();
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  BusyStdin(const BusyStdin&) = delete;
  BusyStdin& operator=(const BusyStdin&) = delete;

 private:
  int saved_ = -1, writer_ = -1;
};

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    // The scratch directory comes first, so a test's script wins over a system tool of the same
    // name. The system directories stay in the list because the scripts, and several tests
    // directly, use cat, head, printf, grep and ls.
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
  }

  /// A shell script in the PATH directory.
  void script(const std::string& name, const std::string& body) {
    // The mode comes to 0755. The interpreter line lets the file be executed directly, without a
    // shell being named by the caller.
    writeFile(bin_ / name, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec);
  }

  /// Runs `f` on another thread; `unstick` runs when it has not finished in
  /// time, to let it end before the test fails.
  template <typename F>
  auto bounded(F f, const std::function<void()>& unstick = {}) -> std::optional<decltype(f())> {
    // The async policy is needed: with a deferred launch nothing would run until get(), and
    // wait_for would report "deferred" instead of timing out. An exception thrown by `f` is
    // rethrown here by get(), in the test's own thread.
    auto fut = std::async(std::launch::async, f);
    if (fut.wait_for(kHangGuard) == std::future_status::ready) return fut.get();
    ADD_FAILURE() << "still running after " << kHangGuard.count() << " s";
    if (unstick) unstick();
    // The future of std::async waits for its thread on destruction anyway, so a stuck `f` cannot
    // simply be left behind. That is why `unstick` has to run first; without one, a call that
    // never ends blocks here after the failure has been recorded.
    fut.wait();
    return std::nullopt;
  }

  TempDir dir_;
  fs::path bin_;
  EnvGuard env_;
  // As in the client: a tool that ends before reading all its input must not
  // take the test process with it.
  SignalDispositionGuard sigpipe_{SIGPIPE, SIG_IGN};
};

// ---------------------------------------------------------------------------
// PATH lookup

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto exec = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    const auto plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    writeFile(at("first/tool"), "#!/bin/sh\n", exec);
    writeFile(at("second/tool"), "#!/bin/sh\n", exec);
    writeFile(at("plain/tool"), "not a program\n", plain);
    // A directory normally carries x bits too, as search permission, so a lookup that tested only
    // for x would take this one for a program.
    fs::create_directories(at("dir/tool"));
    fs::create_directories(at("empty"));
    writeFile(at("rel/dir/tool"), "#!/bin/sh\n", exec);
    writeFile(at("tool"), "#!/bin/sh\n", exec);  // in the working directory
    // The working directory is shared by the whole process. It moves into the scratch directory so
    // that ".", "rel/dir" and empty PATH entries really lead to an executable "tool"; a nullopt
    // for them then comes from the lookup's rule and not from a missing file.
    oldCwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left the scratch directory by the
  // time dir_ goes away.
  void TearDown() override { fs::current_path(oldCwd_); }

  std::string at(const std::string& rel) const { return (dir_.path() / rel).string(); }

  TempDir dir_;
  fs::path oldCwd_;
};

TEST_F(LookPathTest, SearchesThePathInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> path;  // nullopt: PATH unset
    std::optional<std::string> want;  // nullopt: not found
  };
  // A relative entry matters only if it holds the tool. "nowhere:<first>" goes on to first/tool,
  // but ".:<first>" gives no result at all, although a good absolute hit follows: the relative hit
  // ends the search. In "<first>:." the absolute hit comes earlier, so the dot is never reached.
  // An empty entry, whether leading, trailing or between two colons, stands for the working
  // directory and follows the same rule.
  const std::vector<Case> cases = {
      {"first hit wins", at("empty") + ":" + at("first") + ":" + at("second"), at("first/tool")},
      {"order decides", at("second") + ":" + at("first"), at("second/tool")},
      {"directory of that name passed over", at("dir") + ":" + at("second"), at("second/tool")},
      {"file without x passed over", at("plain") + ":" + at("second"), at("second/tool")},
      {"missing directory passed over", at("nowhere") + ":" + at("first"), at("first/tool")},
      {"relative entry without a hit passed over", "nowhere:" + at("first"), at("first/tool")},
      {"absolute hit before a relative entry", at("first") + ":.", at("first/tool")},
      {"no hit anywhere", at("empty") + ":" + at("dir") + ":" + at("plain"), std::nullopt},
      {"hit in dot", ".:" + at("first"), std::nullopt},
      {"hit in a relative directory", "rel/dir:" + at("first"), std::nullopt},
      {"hit in a leading empty entry", ":" + at("first"), std::nullopt},
      {"hit in a trailing empty entry", at("empty") + ":", std::nullopt},
      {"hit in an empty entry between", at("empty") + "::" + at("first"), std::nullopt},
      {"empty PATH", "", std::nullopt},
      {"unset PATH", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = vexo::lookPathIn("tool", c.path ? c.path->c_str() : nullptr, &error);
    EXPECT_EQ(got, c.want) << c.name;
    if (!c.want) {
      EXPECT_THAT(error, HasSubstr("\"tool\"")) << c.name;
    }
  }
}

TEST_F(LookPathTest, NameWithSlashIsUsedAsItIs) {
  struct Case {
    std::string name;
    bool found;
  };
  // A relative path is fine here because the caller spelled it out, while the same file found
  // through a relative PATH entry is refused. The x bit and the file type still count, so the
  // plain file and the directory fail as they do in a PATH search.
  const std::vector<Case> cases = {
      {at("second/tool"), true},
      {"./tool", true},
      {"rel/dir/tool", true},
      {at("plain/tool"), false},
      {at("dir/tool"), false},
      {at("nowhere/tool"), false},
  };
  for (const auto& c : cases) {
    std::string error;
    // The PATH must play no part: one that would find another "tool".
    auto got = vexo::lookPathIn(c.name, at("first").c_str(), &error);
    if (c.found) {
      // The name comes back unchanged: "./tool" stays "./tool" and is not made absolute.
      EXPECT_EQ(got, c.name);
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
      EXPECT_THAT(error, HasSubstr(c.name));
    }
  }
}

TEST_F(LookPathTest, LookPathReadsTheEnvironment) {
  EnvGuard env;
  env.set("PATH", at("second"));
  EXPECT_EQ(vexo::lookPath("tool"), at("second/tool"));
  // rel/dir/tool exists and is executable from the current directory, so this nullopt shows that
  // the relative rule also holds for a PATH read from the environment.
  env.set("PATH", "rel/dir");
  EXPECT_EQ(vexo::lookPath("tool"), std::nullopt);
  env.unset("PATH");
  EXPECT_EQ(vexo::lookPath("tool"), std::nullopt);
}

// ---------------------------------------------------------------------------
// runCommand

TEST_F(ToolsTest, RunCommandMergesStdoutAndStderrInArrivalOrder) {
  // The two streams alternate line by line, 600 lines in all, and the exact sequence is compared.
  // Reading them through two separate pipes would lose the order between them. The last piece has
  // no newline, so output that does not end in a full line must be delivered as well.
  script("chatty",
         "i=0\n"
         "while [ $i -lt 300 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done\n"
         "printf 'last words' >&2");
  std::string want;
  for (int i = 0; i < 300; ++i) want += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  want += "last words";
  auto r = bounded([] { return vexo::runCommand("chatty", {}); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->output, want);
}

TEST_F(ToolsTest, RunCommandFlagIsSetOnlyForExitStatusZero) {
  struct Case {
    const char* body;
    bool ok;
    std::string output;
  };
  // What the tool printed is expected in every case, also when it fails or dies. In the last two
  // the shell kills itself through $$, so the tool ends by a signal and has no exit status at all;
  // that counts as not ok, like a non-zero status.
  const std::vector<Case> cases = {
      {"echo fine", true, "fine\n"},
      {"true", true, ""},
      {"echo 'RTNETLINK answers: File exists' >&2; exit 2", false, "RTNETLINK answers: File exists\n"},
      {"echo partial; exit 3", false, "partial\n"},
      {"exit 255", false, ""},
      {"echo before; kill -KILL $$", false, "before\n"},
      {"echo before; kill -TERM $$", false, "before\n"},
  };
  for (const auto& c : cases) {
    script("case", c.body);
    auto r = bounded([] { return vexo::runCommand("case", {}); });
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->ok, c.ok) << c.body;
    EXPECT_EQ(r->output, c.output) << c.body;
  }
}

// Tools run one after another on one thread: each result holds that tool's
// output and nothing of the one before, whatever its size.
TEST_F(ToolsTest, RunCommandKeepsEachToolsOutputApart) {
  struct Case {
    const char* body;
    bool ok;
    std::string output;
  };
  const std::string big(300000, 'x');  // more than any pipe holds
  const std::vector<Case> cases = {
      {"echo first", true, "first\n"},
      {"true", true, ""},
      {"head -c 300000 /dev/zero | tr '\\0' x", true, big},
      {"echo out; echo err >&2; exit 4", false, "out\nerr\n"},
      {"printf short", true, "short"},
      {"exit 0", true, ""},
  };
  // The whole sequence runs inside one bounded call, so that every tool is started from the same
  // thread. A small or empty result follows the 300000-byte one, which would show leftovers of a
  // buffer that is used again.
  auto all = bounded([&] {
    std::vector<vexo::CommandResult> got;
    for (size_t i = 0; i < cases.size(); ++i) {
      script("step" + std::to_string(i), cases[i].body);
      got.push_back(vexo::runCommand("step" + std::to_string(i), {}));
    }
    return got;
  });
  ASSERT_TRUE(all);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*all)[i].ok, cases[i].ok) << cases[i].body;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings in full, 300000
    // characters each. The message gives the size and the first 40 characters instead.
    EXPECT_TRUE((*all)[i].output == cases[i].output)
        << cases[i].body << ": " << (*all)[i].output.size() << " bytes: " << (*all)[i].output.substr(0, 40);
  }
}

// A process that a tool leaves behind keeps the tool's output open and may
// try to write there later: that write fails (as into a pipe nobody reads),
// and nothing of it reaches the output of a tool run after it.
TEST_F(ToolsTest, WhatADaemonWritesLaterReachesNoLaterTool) {
  const fs::path written = dir_.path() / "daemon-wrote";
  // Ignoring SIGPIPE in the subshell turns a write into a closed pipe into an ordinary error;
  // otherwise the signal would end the subshell at its first echo and "$1" would never appear.
  // "$1.took" is made only if the write to stdout succeeded. "$1" is made last, so once it exists
  // both late writes have been tried.
  script("leaves",
         "(trap '' PIPE; sleep 0.3; if echo late; then : > \"$1.took\"; fi; echo late >&2; : > \"$1\") &\n"
         "echo early");
  auto outputs = bounded([&] {
    std::vector<std::string> got;
    got.push_back(vexo::runCommand("leaves", {written.string()}).output);
    // Waits up to 200 x 10 ms = 2 s for a daemon that sleeps 0.3 s. The next tools must start only
    // after its late writes, or their empty and "next" outputs would prove nothing. Should the
    // marker not appear, the text pushed below fails the comparison and says why.
    for (int i = 0; i < 200 && !fs::exists(written); ++i) std::this_thread::sleep_for(10ms);
    got.push_back(fs::exists(written) ? "" : "the daemon never wrote");
    got.push_back(vexo::runCommand("printf", {"next"}).output);
    got.push_back(vexo::runCommand("true", {}).output);
    return got;
  });
  ASSERT_TRUE(outputs);
  EXPECT_THAT(*outputs, ::testing::ElementsAre("early\n", "", "next", ""));
  EXPECT_FALSE(fs::exists(written.string() + ".took")) << "the daemon's late write went somewhere";
}

// Where a tool is found is taken again for the next run only while it is still
// there: one that moved or went away is looked for again, as at the first run.
TEST_F(ToolsTest, AToolThatMovedOrWentIsLookedForAgain) {
  const fs::path later = dir_.path() / "later";
  // bin_ is searched before `later`. The tool is first found in the second directory, then moves
  // to the first, then vanishes, so a remembered location is wrong in both of the following runs.
  env_.set("PATH", bin_.string() + ":" + later.string() + ":/usr/bin:/bin");
  const auto exec = fs::perms::owner_all;
  auto sequence = bounded([&] {
    std::vector<std::string> got;
    writeFile(later / "moving", "#!/bin/sh\necho later\n", exec);
    got.push_back(vexo::runCommand("moving", {}).output);
    fs::remove(later / "moving");
    writeFile(bin_ / "moving", "#!/bin/sh\necho first\n", exec);
    got.push_back(vexo::runCommand("moving", {}).output);
    fs::remove(bin_ / "moving");
    const vexo::CommandResult gone = vexo::runCommand("moving", {});
    // The trailing empty output is part of the expectation: runCommand gives only a false flag for
    // a tool that was not found, while runOutput, called next, carries the reason in its error.
    got.push_back(gone.ok ? "ran" : "not run: " + gone.output);
    got.push_back(vexo::runOutput("moving", {}).error);
    return got;
  });
  ASSERT_TRUE(sequence);
  EXPECT_THAT(*sequence, ::testing::ElementsAre("later\n", "first\n", "not run: ",
                                                "exec: \"moving\": executable file not found in $PATH"));
}

TEST_F(ToolsTest, ToolThatCannotStartGivesNoOutput) {
  writeFile(bin_ / "notexec", "#!/bin/sh\necho ran\n", fs::perms::owner_read | fs::perms::owner_write);
  writeFile(dir_.path() / "rel" / "tool", "#!/bin/sh\necho ran\n", fs::perms::owner_all);
  EnvGuard env;
  // Three ways not to start: a name found nowhere, a file in the PATH directory without the x bit,
  // and an absolute path whose directory does not exist.
  for (const std::string& program : {std::string("vexo-no-such-tool"), std::string("notexec"),
                                     (dir_.path() / "missing" / "tool").string()}) {
    auto r = vexo::runCommand(program, {"arg"});
    EXPECT_FALSE(r.ok) << program;
    EXPECT_EQ(r.output, "") << program;
  }
  // With "." as the whole PATH and rel/ as the working directory, an executable "tool" is within
  // reach and would print "ran". The directory is put back before the checks.
  env.set("PATH", ".");
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir_.path() / "rel");
  auto r = vexo::runCommand("tool", {});
  fs::current_path(oldCwd);
  EXPECT_FALSE(r.ok) << "ran a tool found in the working directory";
  EXPECT_EQ(r.output, "");
}

TEST_F(ToolsTest, ChildStdinIsEmpty) {
  BusyStdin busy;
  // A cat that did inherit the pipe prints "inherited stdin" and then waits for more. Closing the
  // write end gives it its end of file, so the thread in bounded can finish and the test fails
  // instead of hanging.
  auto unstick = [&] { busy.release(); };
  auto cmd = bounded([] { return vexo::runCommand("cat", {}); }, unstick);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->ok);
  EXPECT_EQ(cmd->output, "");
  auto out = bounded([] { return vexo::runOutput("cat", {}); }, unstick);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok) << out->error;
  EXPECT_EQ(out->output, "");
  auto quiet = bounded(
      [] {
        vexo::runQuiet("cat", {});
        return true;
      },
      unstick);
  EXPECT_TRUE(quiet);
}

TEST_F(ToolsTest, ArgumentsArriveVerbatimWithoutAShell) {
  const std::vector<std::string> args = {
      "plain", "two words", "it's", "\"double\"", "semi;colon", "$(touch pwned)", "`touch pwned`",
      "*",     "",          "$HOME", "back\\slash", "new\nline", "\xE4\xB8\xAD\xE6\x96\x87", "-n", "a|b>c"};
  // printf applies its format again for as long as arguments remain, so each argument comes back
  // as one <...> entry. The brackets make the empty argument visible as "<>", and "-n" is plain
  // data because it follows the format.
  std::vector<std::string> argv = {"<%s>\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string want;
  for (const auto& a : args) want += "<" + a + ">\n";
  const fs::path oldCwd = fs::current_path();
  // If a shell did expand $(touch pwned) or the backquoted form, the file would land in the
  // scratch directory, where the last check looks for it.
  fs::current_path(dir_.path());
  auto r = vexo::runCommand("printf", argv);
  fs::current_path(oldCwd);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, want);
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
}

// A tool must not start with the caller's blocked signals or with SIGPIPE
// ignored (the client ignores it for itself).
TEST_F(ToolsTest, ChildStartsWithEmptySignalMaskAndDefaultSigpipe) {
  SignalDispositionGuard pipeIgnored(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // /proc/self is whichever process opens it, so grep reports its own signal state as it was
  // started. Both runners are called while the three signals are blocked in this thread, and the
  // old mask is back before the first check that could leave the test.
  auto r = vexo::runCommand("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  auto out = vexo::runOutput("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // The kernel prints these masks as hexadecimal. A missing field gives all bits set, so the
  // comparisons with zero fail instead of passing by accident.
  auto field = [](const std::string& status, const std::string& name) -> unsigned long long {
    size_t at = status.find(name + ":");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
  };
  // Signal n is bit n-1 of the mask: SIGPIPE is 13 on Linux, so its bit is 1 << 12, or 0x1000.
  const unsigned long long pipeBit = 1ull << (SIGPIPE - 1);
  for (const std::string& status : {r.output, out.output}) {
    ASSERT_THAT(status, HasSubstr("SigBlk:"));
    EXPECT_EQ(field(status, "SigBlk"), 0ull) << status;
    EXPECT_EQ(field(status, "SigIgn") & pipeBit, 0ull) << status;
  }
  // The test itself did have them: the check above would have seen them.
  const std::string own = readFile("/proc/thread-self/status");
  EXPECT_NE(field(own, "SigIgn") & pipeBit, 0ull);
}

TEST_F(ToolsTest, NoDescriptorLeaksIntoTheChild) {
  // Descriptors without close-on-exec, as another thread or library may hold.
  const fs::path marker = dir_.path() / "leak-marker";
  int file = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);

  // ls holds one descriptor of its own (3) for the directory it lists.
  auto openFds = [](const std::string& listing) {
    std::vector<int> fds;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      if (size_t arrow = line.find(" -> "); arrow != std::string::npos) {
        // `arrow` is the blank before "->", so the search backwards starts on the last digit of
        // the number and stops at the blank before it. "... 00:00 3 -> /proc/7/fd" yields 3. The
        // "total" line has no arrow and is skipped.
        size_t start = line.rfind(' ', arrow - 1) + 1;
        fds.push_back(std::stoi(line.substr(start, arrow - start)));
      }
    }
    return fds;
  };
  auto cmd = vexo::runCommand("ls", {"-l", "/proc/self/fd/"});
  auto out = vexo::runOutput("ls", {"-l", "/proc/self/fd/"}, std::string("input"));
  ::close(file);
  ::close(p[0]);
  ::close(p[1]);
  ::close(sock);
  for (const auto& listing : {cmd.output, out.output}) {
    // The list must match exactly: a missing standard descriptor fails just as a leaked one does.
    // The two checks below name the leaked marker file or socket more directly.
    EXPECT_THAT(openFds(listing), ::testing::ElementsAre(0, 1, 2, 3)) << listing;
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("leak-marker")));
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("socket:")));
  }
}

// A daemon started by a tool may keep the output pipe open for ever; the tool
// itself ending is what counts.
TEST_F(ToolsTest, BackgroundGrandchildDoesNotHoldTheRunnerUp) {
  const std::string pidFile = (dir_.path() / "grandchild.pid").string();
  // The sleep inherits stdout and stderr and lasts far longer than the 10 s guard, so a runner
  // that waited for the end of the output would be caught. Its pid goes to the file named by the
  // first argument, for the test to kill it.
  script("daemonize", "sleep 60 &\necho $! > \"$1\"\necho started\necho warned >&2");
  auto killGrandchild = [&] {
    std::string pid = readFile(pidFile);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  };
  auto cmd = bounded([&] { return vexo::runCommand("daemonize", {pidFile}); }, killGrandchild);
  // Called after a good run too, or the sleep would linger for a minute. The second run overwrites
  // the pid file, so the later call hits the new process.
  killGrandchild();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->ok);
  EXPECT_EQ(cmd->output, "started\nwarned\n");

  auto out = bounded([&] { return vexo::runOutput("daemonize", {pidFile}, std::string("x")); }, killGrandchild);
  killGrandchild();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok) << out->error;
  EXPECT_EQ(out->output, "started\n");
}

// ---------------------------------------------------------------------------
// runOutput

TEST_F(ToolsTest, RunOutputFeedsInputThenClosesIt) {
  std::string big;
  // Builds at least 4 MiB. cat echoes while it is still being fed, so a runner that wrote all the
  // input before reading would lock up: cat blocks on its full output pipe and stops reading.
  // Input and output have to be served together.
  for (int i = 0; big.size() < (size_t{4} << 20); ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::string want;
  };
  // The binary case passes its length of 4 explicitly; without it the string would end at the
  // leading zero byte. An empty input and no input both have to reach the tool as an immediate end
  // of file.
  const std::vector<Case> cases = {
      {"private key and newline", std::string("cGhvbnkga2V5IGZvciB0ZXN0cyBvbmx5IGFhYWFhYWE=\n"),
       "cGhvbnkga2V5IGZvciB0ZXN0cyBvbmx5IGFhYWFhYWE=\n"},
      {"no trailing newline", std::string("abc"), "abc"},
      {"binary bytes", std::string("\0\xff\n\x01", 4), std::string("\0\xff\n\x01", 4)},
      {"empty input", std::string(), ""},
      {"no input", std::nullopt, ""},
      {"larger than any pipe buffer", big, big},
  };
  for (const auto& c : cases) {
    auto r = bounded([&] { return vexo::runOutput("cat", {}, c.input); });
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->ok) << c.name << ": " << r->error;
    EXPECT_EQ(r->error, "") << c.name;
    EXPECT_TRUE(r->output == c.want) << c.name << ": " << r->output.size() << " bytes back";
  }
}

TEST_F(ToolsTest, RunOutputReturnsStdoutOnly) {
  // The 1 MiB on stderr is more than a pipe holds by default. If it went into a pipe that nobody
  // read, the script would block there and never print "more".
  script("noisy", "echo out\nhead -c 1048576 /dev/zero >&2\necho 'wg: error' >&2\necho more");
  auto r = bounded([] { return vexo::runOutput("noisy", {}); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->output, "out\nmore\n");
}

TEST_F(ToolsTest, RunOutputDescribesFailures) {
  struct Case {
    const char* body;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"echo key", true, ""},
      {"exit 1", false, "exit status 1"},
      {"echo half; exit 3", false, "exit status 3"},
      {"exit 255", false, "exit status 255"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
  };
  for (const auto& c : cases) {
    script("case", c.body);
    auto r = bounded([] { return vexo::runOutput("case", {}, std::string("in\n")); });
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->ok, c.ok) << c.body;
    EXPECT_EQ(r->error, c.error) << c.body;
  }
}

// The first field of the output (the private key in `wg show IFACE dump`)
// never reaches the result, however the output is split into reads, and also
// when the tool fails or prints only that field.
TEST_F(ToolsTest, RunOutputWithoutFirstFieldNeverKeepsIt) {
  struct Case {
    const char* body;
    bool ok;
    std::string output;
  };
  // The field ends at the first tab or newline, and that separator is kept: "SECRETKEY\n" leaves
  // "\n", and a line starting with a tab stays whole because its first field is empty. Without a
  // separator all of it is the field, so nothing is left. The sleeps make the pieces likely to
  // arrive in separate reads.
  const std::vector<Case> cases = {
      {"printf 'SECRETKEY\\tpub\\t51820\\toff\\nrow\\t1\\n'", true, "\tpub\t51820\toff\nrow\t1\n"},
      // Split across reads, in the middle of the field and right at its end.
      {"printf 'SEC'; sleep 0.1; printf 'RETKEY'; sleep 0.1; printf '\\tpub\\n'", true, "\tpub\n"},
      {"printf 'SECRETKEY\\n'; exit 1", false, "\n"},
      {"printf 'SECRETKEY'; exit 2", false, ""},
      {"printf '\\tnothing before\\n'", true, "\tnothing before\n"},
  };
  for (const auto& c : cases) {
    script("dump", c.body);
    auto r = bounded([] { return vexo::runOutputWithoutFirstField("dump", {}); });
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->ok, c.ok) << c.body;
    EXPECT_EQ(r->output, c.output) << c.body;
    EXPECT_EQ(r->output.find("SECRET"), std::string::npos) << c.body;
  }
}

TEST_F(ToolsTest, RunOutputOfAMissingToolSaysWhy) {
  auto r = vexo::runOutput("vexo-no-such-tool", {"genkey"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(r.error, HasSubstr("\"vexo-no-such-tool\""));
}

// A tool that leaves its input unread must cost the runner nothing but the
// write it abandons.
TEST_F(ToolsTest, ToolThatLeavesItsInputUnreadEndsCleanly) {
  // 8 MiB cannot fit into the pipe, so the tool is gone while input is still waiting and the write
  // fails. With SIGPIPE ignored by the fixture this is only an error return, and the result must
  // still be ok because the tool itself exited with 0.
  const std::string input(size_t{8} << 20, 'k');
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"true", {}, ""},
      {"head", {"-c", "5"}, "kkkkk"},
  };
  for (const auto& c : cases) {
    auto r = bounded([&] { return vexo::runOutput(c.program, c.args, input); });
    ASSERT_TRUE(r) << c.program;
    EXPECT_TRUE(r->ok) << c.program << ": " << r->error;
    EXPECT_EQ(r->output, c.output) << c.program;
  }
}

// ---------------------------------------------------------------------------
// runQuiet

TEST_F(ToolsTest, RunQuietRunsToTheEndAndDiscardsOutput) {
  const fs::path done = dir_.path() / "done";
  // Far more output than a pipe holds: nobody reads it, so it must go nowhere.
  script("busy", "head -c 4194304 /dev/zero\nhead -c 4194304 /dev/zero >&2\nsleep 0.2\necho finished > \"$1\"");
  auto r = bounded([&] {
    vexo::runQuiet("busy", {done.string()});
    return true;
  });
  ASSERT_TRUE(r);
  // The script writes this file as its very last step, after a 0.2 s sleep. A runner that came
  // back early would find no file, and readFile would return an empty string.
  EXPECT_EQ(readFile(done), "finished\n") << "runQuiet returned before the tool ended";
  vexo::runQuiet("vexo-no-such-tool", {"link", "del", "wg0"});  // nothing to report, nothing thrown
}

// ---------------------------------------------------------------------------
// Descriptions

TEST(SignalName, NamesAsTheErrorsUseThem) {
  // An empty name marks a signal without a word of its own, for which "signal N" is expected. The
  // number is put together at run time because SIGRTMIN is not a fixed constant with glibc.
  const std::vector<std::pair<int, std::string>> cases = {
      {SIGHUP, "hangup"},      {SIGINT, "interrupt"},  {SIGKILL, "killed"},  {SIGSEGV, "segmentation fault"},
      {SIGPIPE, "broken pipe"}, {SIGTERM, "terminated"}, {SIGABRT, "aborted"}, {SIGRTMIN + 1, ""},
  };
  for (const auto& [sig, name] : cases) {
    if (name.empty()) {
      EXPECT_EQ(vexo::signalName(sig), "signal " + std::to_string(sig));
    } else {
      EXPECT_EQ(vexo::signalName(sig), name) << sig;
    }
  }
}

TEST(CommandLine, JoinsBySingleSpaces) {
  EXPECT_EQ(vexo::commandLine("wg", {}), "wg");
  EXPECT_EQ(vexo::commandLine("ip", {"link", "add", "dev", "wg0", "type", "wireguard"}),
            "ip link add dev wg0 type wireguard");
  // An empty argument still gets its separator, hence the two blanks. Nothing is quoted, so the
  // text is for reading and cannot be split back into the arguments.
  EXPECT_EQ(vexo::commandLine("wg", {"set", "", "x"}), "wg set  x");
}

}  // namespace
