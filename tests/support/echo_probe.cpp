// Echoes and what comes in, as the path watch's prober has them, printed one
// line each. For the end-to-end test of the prober (test_echoprobe.sh):
//   vexo-echo-probe IFACE SECONDS [ADDRESS...]
// First line: "raw, hears" (a raw socket bound to IFACE), "raw" (one that
// could not be bound), "ping" (a ping socket) or "none". Then a run of
// echoes to each ADDRESS at once, "answered ADDRESS" or "unanswered ADDRESS"
// as each ends, and "told SOURCE" for each far end's echo that came in (not
// the first of its run), until SECONDS have passed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wg/echoprobe.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IFACE SECONDS [ADDRESS...]\n", argv[0]);
    return 2;
  }
  using std::chrono::steady_clock;
  vexo::EchoProber prober{vexo::PathTiming{}};
  const bool opened = prober.open(argv[1]);
  std::printf("%s\n", !opened ? "none" : prober.raw() ? (prober.hears() ? "raw, hears" : "raw") : "ping");
  std::fflush(stdout);
  const auto start = steady_clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long>(std::strtod(argv[2], nullptr) * 1000));
  for (int i = 3; i < argc; ++i) prober.start({argv[i], argv[i]}, start);
  for (auto now = start; now < end; now = steady_clock::now()) {
    const vexo::EchoProber::Serviced got = prober.service(now);
    for (const auto& [ip, answered] : got.done) std::printf("%s %s\n", answered ? "answered" : "unanswered", ip.c_str());
    for (const std::string& ip : got.told) std::printf("told %s\n", ip.c_str());
    std::fflush(stdout);
    const auto due = prober.nextDue();
    prober.waitUntil(due && *due < end ? *due : end);
  }
  return 0;
}
