// Reads an interface's peers the way the path watch does and prints them as
// `wg show IFACE dump | tail -n +2 | cut -f1,3-7` would: key, endpoint,
// allowed IPs, latest handshake, rx, tx, tab-separated. For the end-to-end
// test against a real userspace WireGuard, and for the benchmark:
//   vexo-wgstate-rows IFACE [READS]
// With READS, reads that many times and prints only the CPU time per read
// (microseconds, this process's user + system) on stderr.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wg/wgstate.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s IFACE [READS]\n", argv[0]);
    return 2;
  }
  const long reads = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  vexo::WgState s;
  std::string error;
  if (reads > 0) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    for (long i = 0; i < reads; ++i) {
      if (!vexo::readInterfacePeers(argv[1], s, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
    ::getrusage(RUSAGE_SELF, &after);
    auto us = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    std::fprintf(stderr, "%.1f\n", (us(after) - us(before)) / static_cast<double>(reads));
    return 0;
  }
  if (!vexo::readInterfacePeers(argv[1], s, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const vexo::DumpRow& r : s.rows) {
    std::printf("%.*s\t%.*s\t%.*s\t%lld\t%llu\t%llu\n", static_cast<int>(r.key.size()), r.key.data(),
                static_cast<int>(r.endpoint.size()), r.endpoint.data(), static_cast<int>(r.allowedIPs.size()),
                r.allowedIPs.data(), static_cast<long long>(r.latestHandshake),
                static_cast<unsigned long long>(r.rx), static_cast<unsigned long long>(r.tx));
  }
  return 0;
}
