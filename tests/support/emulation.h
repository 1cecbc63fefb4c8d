#pragma once
// Whether the tests run under a user-mode emulator: the ARM trees run their
// tests through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), and ctest tells
// them so by VEXO_TEST_EMULATOR. Two things the emulator cannot do, which a
// real ARM box does:
//  - it runs a child made with vfork as a plain fork, so posix_spawn cannot
//    hand back why an exec failed; the child exits with status 127 instead
//    (as POSIX allows);
//  - it cannot execute a program of the target's architecture by itself (no
//    binfmt handler here), so a death test that re-executes the test program
//    fails to start.
#include <stdlib.h>

namespace vexo::testsupport {

inline bool underEmulator() {
  const char* v = ::getenv("VEXO_TEST_EMULATOR");
  return v != nullptr && *v != '\0';
}

/// The death test style for a test that wants a fresh process: "threadsafe"
/// re-executes the program, which under the emulator cannot start; there a
/// fork ("fast") is as fresh, since ctest runs each test in a process of its own.
inline const char* freshDeathTestStyle() { return underEmulator() ? "fast" : "threadsafe"; }

}  // namespace vexo::testsupport
