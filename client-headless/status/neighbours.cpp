/*
 * Tells which other clients run on this host from the status files they leave, and finds an
 * instance a UDP port that none of them uses. A port already given wins, then the one kept in the
 * state directory; otherwise the ports of bound sockets, live status files and other state
 * directories are gathered and the first free one is taken. With `keep`, the pick is made in turn
 * under a lock on the state root and written before the lock goes, so the next instance sees it.
 */
#include "status/neighbours.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/fsutil.h"

namespace vexo {

bool statusWriterAlive(const Status& s) {
  // kill() takes 0 and negative numbers for process groups, so such a pid must not reach the probe
  // below.
  if (s.pid <= 0) return false;
  if (s.processStart != 0) {
    const uint64_t start = processStartTicks(s.pid);
    // A start time of 0 means /proc told nothing, and the question falls through to kill().
    if (start != 0) return start == s.processStart;
  }
  // Signal 0 delivers nothing and only tests the pid; EPERM means it exists under another user.
  return ::kill(static_cast<pid_t>(s.pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string> instanceNames(const std::string& runDir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(runDir.c_str());
  if (d == nullptr) return names;
  std::string why;
  while (const dirent* e = ::readdir(d)) {
    // Only names an instance may have: nothing else under the directory counts.
    if (checkInstanceName(e->d_name, why)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Holding> runningHoldings(const std::string& runDir) {
  std::vector<std::string> paths{runDir + "/status.json"};
  for (const std::string& name : instanceNames(runDir)) paths.push_back(runDir + "/" + name + "/status.json");
  std::vector<Holding> out;
  for (const std::string& path : paths) {
    std::string text, error;
    Status s;
    if (readWholeFile(path, text, error, size_t{64} << 20) != ReadStatus::Ok || !decodeStatus(text, s, error)) continue;
    if (s.pid == static_cast<long>(::getpid()) || !statusWriterAlive(s)) continue;
    out.push_back(Holding{s.instance, s.iface, s.listenPort, s.address});
  }
  return out;
}

std::vector<int> boundUdpPorts() {
  std::vector<int> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::string text, error;
    if (readWholeFile(table, text, error, size_t{16} << 20) != ReadStatus::Ok) continue;
    // "  sl  local_address rem_address ...": the local address ends in ":PORT" (hex).
    size_t line = text.find('\n');
    while (line != std::string::npos && line + 1 < text.size()) {
      const size_t next = text.find('\n', line + 1);
      const std::string row = text.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
      // Moved on before the checks, so that each `continue` goes to the next row.
      line = next;
      // The first colon ends the slot number. In "  12: 0100007F:CA6C 00000000:0000 ..." the local
      // address is then "0100007F:CA6C", and the hex after its last colon gives port 51820.
      const size_t colon = row.find(':');
      if (colon == std::string::npos) continue;
      const size_t local = row.find_first_not_of(' ', colon + 1);
      const size_t end = row.find(' ', local);
      if (local == std::string::npos || end == std::string::npos) continue;
      const std::string addr = row.substr(local, end - local);
      const size_t portAt = addr.rfind(':');
      if (portAt == std::string::npos) continue;
      ports.push_back(static_cast<int>(std::strtol(addr.c_str() + portAt + 1, nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace vexo

namespace vexo {

std::string keptPortFile(const std::string& stateDir) { return stateDir + "/listen-port.env"; }

namespace {

// The port in a kept file; 0 when there is none or it is damaged.
int keptPort(const std::string& path) {
  std::string text, error, why;
  if (readWholeFile(path, text, error, 4096) != ReadStatus::Ok) return 0;
  const std::string prefix = "VEXO_LISTEN_PORT=";
  if (text.compare(0, prefix.size(), prefix) != 0) return 0;
  std::string value = text.substr(prefix.size());
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  int port = 0;
  return parsePort(value, port, why) ? port : 0;
}

}  // namespace

bool settleInstancePort(Settings& s, bool given, bool keep, const std::string& stateDir,
                        const std::string& stateRoot, PortFrom& from, std::string& why) {
  from = PortFrom::Given;
  if (given) return true;
  from = PortFrom::Kept;
  const std::string kept = keptPortFile(stateDir);
  if (const int port = keptPort(kept); port != 0) {
    s.listenPort = port;
    return true;
  }
  // Instances started together pick one after another: each sees the ports the
  // others kept. (A lock on the directory itself, which the service may only
  // read.) A check that keeps nothing needs no turn: on a host where no
  // instance ever ran, the directory is not there yet.
  const int lock = keep ? ::open(stateRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      // Closing the descriptor releases the lock, on every return below.
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  // Looked up again under the lock: another start of the same instance may have kept a port during
  // the wait.
  if (const int port = keptPort(kept); port != 0) {
    s.listenPort = port;
    return true;
  }
  from = PortFrom::Picked;
  std::vector<int> used = boundUdpPorts();
  for (const Holding& h : runningHoldings(s.runDir)) used.push_back(h.port);
  for (const std::string& name : instanceNames(stateRoot)) {
    // Stopped instances count too: their ports show neither in /proc nor in a live status file.
    if (name != s.instance) used.push_back(keptPort(keptPortFile(stateRoot + "/" + name)));
  }
  const int port = firstFreePort(used);
  if (port == 0) return why = "no free UDP port from 51821 up", false;
  if (keep) {
    (void)::mkdir(stateDir.c_str(), 0700);
    // Still under the lock. When the write fails the start is refused and `s.listenPort` stays as
    // it was, since the next start could not find this port again.
    std::string error;
    if (!writeFileAtomically(kept, "VEXO_LISTEN_PORT=" + std::to_string(port) + "\n", error, 0644))
      return why = "cannot keep the port " + std::to_string(port) + ": " + error, false;
  }
  s.listenPort = port;
  return true;
}

}  // namespace vexo
