/*
 * Turns a vexoctl command line into text for the operator and an exit status, both handed back to
 * the caller through `out`, `err` and the return value. runVexoctl picks the command. The views
 * (table, JSON, metrics) go through loadStatus, which joins the status file with its peers file
 * and turns down one whose writer has ended, and then render the same Status. check-config reads
 * the configuration instead and, for an instance, settles its interface and port. Both routes
 * share the global settings(), which `-n` changes first, so the instance has to be parsed before
 * any path is used.
 */
#include "status/ctl.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/ticker.h"
#include "conf/config.h"
#include "conf/instance.h"
#include "conf/settings.h"
#include "status/metrics.h"
#include "status/neighbours.h"
#include "status/statusfile.h"
#include "status/statusroutes.h"
#include "status/statuswatch.h"
#include "status/statusfilter.h"

namespace vexo {

namespace {

// Goes to `out` with status 0 when help is asked for, and to `err` behind the complaint with
// status 2 when the command line is not understood.
const char* kUsage =
    "Usage: vexoctl status [--json]\n"
    "       vexoctl check-config\n"
    "       vexoctl metrics\n"
    "       vexoctl -n NAME status [--json] | check-config | metrics\n"
    "\n"
    "Shows what the running vexo-client is doing: its node, network, interface and\n"
    "address, the last heartbeat and peer refresh, and each peer's path.\n"
    "\n"
    "  status          a readable table\n"
    "  status --json   the status file (JSON)\n"
    "  metrics         the same as Prometheus metrics (text format)\n"
    "  check-config    whether the client's configuration file can be used\n"
    "                  ($VEXO_CONFIG or /etc/vexo/client.json; the service's start condition)\n"
    "  -n NAME         the instance NAME (vexo-client@NAME.service) instead of the\n"
    "                  plain client; without it, status shows every running one\n"
    "  --help          this text\n"
    "  --version       the client version\n"
    "\n"
    "Exit status: 0 shown (check-config: usable), 1 no client running (check-config:\n"
    "not usable), 2 usage error.\n";

// Texts in the file come partly from the coordinator and the configuration:
// never let one drive the operator's terminal. The C0 controls, DEL and the C1
// controls (U+0080 to U+009F: a terminal may take U+009B as the start of an
// escape sequence) and bytes that are not UTF-8 become `?` in the table, and
// escapes in JSON, which keep the values they stand for.
std::string neutralised(std::string_view s, bool json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    int code = n == 0 ? -1 : controlAt(s, i, n);
    // Raw C0 controls in a JSON text can only be its own blanks (\n between
    // lines); inside its strings they are escaped already.
    if (json && code >= 0 && code < 0x20) code = -1;
    // A length of 0 means no valid sequence starts here. Exactly one byte is replaced and decoding
    // resumes at the next, so a stray byte does not swallow the good text behind it. This case has
    // to come first: with n at 0 the branches below would not move `i` and the loop would not end.
    if (n == 0) {
      out += json ? "\\ufffd" : "?";
      i += 1;
    } else if (code >= 0) {
      if (json) {
        out += "\\u00";
        out += kHex[code >> 4];
        out += kHex[code & 0xF];
      } else {
        out += '?';
      }
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string printable(const std::string& s) { return neutralised(s, false); }

bool writerAlive(const Status& s) { return statusWriterAlive(s); }

// A negative age, from a clock set back or a time ahead of `now`, counts as 0. Once a larger unit
// is shown the smaller ones follow even when they are zero: 86405 gives d=1, h=0, m=0, s=5 and
// reads "1d 0h 0m 5s", while 59 reads "59s".
std::string duration(int64_t secs) {
  if (secs < 0) secs = 0;
  const int64_t d = secs / 86400, h = secs / 3600 % 24, m = secs / 60 % 60, s = secs % 60;
  std::string out;
  if (d) out += std::to_string(d) + "d ";
  if (d || h) out += std::to_string(h) + "h ";
  if (d || h || m) out += std::to_string(m) + "m ";
  return out + std::to_string(s) + "s";
}

std::string when(int64_t t, int64_t now) { return duration(now - t) + " ago (" + formatUtc(t) + ")"; }

// Divides by 1024 until the value drops below it or the units run out: 1536 becomes 1.5 after one
// step and reads "1.5 KiB", and 1023 stays "1023 B" without a decimal. Beyond TiB the number just
// grows. The largest uint64_t reads "16777216.0 TiB", well within the buffer.
std::string bytes(uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// Two blanks follow even a text that fills or exceeds the width, so neighbouring columns do not
// touch and nothing is cut. The comparison comes before the subtraction because both are unsigned
// and `width - chars` would wrap for a longer text. With width 12, "Node ID" (7 characters) gets
// 12 - 7 + 2 = 7 blanks.
std::string pad(const std::string& s, size_t width) {
  // Column widths count characters, not bytes (UTF-8 continuation bytes are skipped).
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s + "  " : s + std::string(width - chars + 2, ' ');
}

// The settings of the environment, and for an instance its port; then
// whether the interface or port is another running client's. Said in `err`
// when the start must not go on; the port in `note`. Only the service's start
// (systemd names the state directory it made) keeps a port it picks: a check
// by hand writes nothing, also on a host where the instance never ran.
bool checkInstance(const std::string& instance, std::string& note, std::string& err) {
  // A reference to the shared settings: the interface and port settled below stay in force for the
  // rest of the process. The order matters, as the environment is applied first and the derived
  // values only fill what it left open.
  Settings& s = settings();
  std::string why;
  // The comma expression fills `err` and then returns false; the value of the assignment itself is
  // discarded.
  if (!applyInstanceEnvironment(s, ::getenv, why)) return err = "vexoctl: " + printable(why) + "\n", false;
  if (!instance.empty()) {
    s.instance = instance;
    if (s.iface.empty()) s.iface = instanceIface(instance);
    const char* port = ::getenv("VEXO_LISTEN_PORT");
    const char* dirs = ::getenv("STATE_DIRECTORY");
    // An absolute path in STATE_DIRECTORY is what marks the service's start; unset, empty or
    // relative counts as a check by hand, and the directory is then put together from the
    // settings.
    const bool start = dirs != nullptr && dirs[0] == '/';
    std::string stateDir = start ? std::string(dirs) : s.stateDir + "/" + instance;
    // systemd separates several state directories with colons, and the first one is taken:
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a". Without a colon, find returns npos and substr
    // keeps the whole path.
    stateDir = stateDir.substr(0, stateDir.find(':'));
    PortFrom from = PortFrom::Given;
    // Has to run before the messages and the collision check below, which both read s.listenPort.
    // An empty VEXO_LISTEN_PORT is treated like an unset one.
    if (!settleInstancePort(s, port != nullptr && *port != '\0', start, stateDir, s.stateDir, from, why))
      return err = "vexoctl: instance " + instance + ": " + printable(why) + "\n", false;
    const std::string head = "vexoctl: instance " + instance + " ";
    const std::string number = "the UDP port " + std::to_string(s.listenPort);
    const std::string file = printable(keptPortFile(stateDir));
    switch (from) {
      case PortFrom::Given: note = head + "listens on " + number + " (VEXO_LISTEN_PORT)\n"; break;
      case PortFrom::Kept: note = head + "listens on " + number + ", kept in " + file + "\n"; break;
      case PortFrom::Picked:
        note = start ? head + "takes " + number + " and keeps it in " + file + "\n"
                     : head + "would take " + number + ", the first free one; its first start keeps it in " +
                           file + "\n";
        break;
    }
  }
  // What this client would occupy, compared with what the running ones hold. An empty interface
  // setting stands for wg0 here, so that a plain client without an explicit name is compared under
  // a real one. An empty answer from collision means there is no clash; otherwise checkConfig
  // returns 1 and drops the note.
  const Holding me{s.instance, s.iface.empty() ? "wg0" : s.iface, s.listenPort, ""};
  if (const std::string clash = collision(me, runningHoldings(s.runDir)); !clash.empty()) {
    err = "vexoctl: " + (instance.empty() ? std::string("vexo-client") : "instance " + instance) +
          " cannot start: " + printable(clash) + "\n";
    return false;
  }
  return true;
}

// The service's start condition: a configuration the client would refuse
// ends the start here, once, with the reason in the journal, rather than in a
// restart every few seconds for ever.
int checkConfig(std::string& out, std::string& err, const std::string& instance) {
  const std::string path = configPath();
  Config c;
  std::string error;
  // A readable configuration is not yet enough for status 0, since checkInstance must agree too.
  // The other cases each leave their reason in `err` and share the `return 1` at the end. `out` is
  // filled only on success.
  switch (readConfig(path, c, error)) {
    case ConfigProblem::None: {
      std::string note;
      if (!checkInstance(instance, note, err)) return 1;
      out = "vexoctl: the configuration " + printable(path) + " can be used (network " + printable(c.NetworkID) +
            ")\n" + note;
      return 0;
    }
    case ConfigProblem::Unreadable:
      err = "vexoctl: cannot read the configuration: " + printable(error) + "\n";
      break;
    case ConfigProblem::Malformed:
      err = "vexoctl: the configuration " + printable(path) + " is not valid: " + printable(error) + "\n";
      break;
    case ConfigProblem::NoNetwork:
      err = "vexoctl: the configuration " + printable(path) + " has no network_id\n";
      break;
  }
  return 1;
}

}  // namespace

namespace {

std::string dnsRow(const DnsStatus& d) {
  auto join = [](const std::vector<std::string>& v) {
    std::string o;
    for (const std::string& t : v) o += (o.empty() ? "" : " ") + printable(t);
    return o;
  };
  if (d.applied) {
    std::string o = join(d.servers) + " via " + printable(d.via);
    if (!d.domains.empty()) o += " (" + join(d.domains) + ")";
    return o;
  }
  std::string o = "not applied: " + printable(d.error);
  if (!d.servers.empty()) o += " (servers " + join(d.servers) + ")";
  return o;
}

}  // namespace

// Builds the summary rows first and the peer table after them. Optional parts of the Status that
// are absent drop their row, except heartbeat and refresh, which say that none has happened yet.
// Ages are all taken against the one `now` passed in, so the rows agree with each other.
std::string renderStatusTable(const Status& s, int64_t now) {
  std::string o;
  o += "vexo-client " + printable(s.version) + " is running (pid " + std::to_string(s.pid) + "), up " +
       duration(now - s.started) + " since " + formatUtc(s.started) + "\n\n";
  auto row = [&](const char* label, const std::string& value) { o += pad(label, 12) + value + "\n"; };
  row("Node ID", printable(s.nodeId));
  row("Network", printable(s.networkId));
  row("Interface", printable(s.iface));
  row("Address", printable(s.address));
  row("Coordinator", printable(s.coordinatorURL));
  if (s.cachedStart) {
    row("Cached start", "since " + formatUtc(s.cachedStart->since) + " (" + duration(now - s.cachedStart->since) +
                            "), from the cache saved " + when(s.cachedStart->saved, now) +
                            "; joining again in the background");
  }
  if (s.routes) row("Routes", routesRow(*s.routes));
  // filterRows returns finished text rather than a single value, so it is appended directly and
  // does not go through `row`. It is handed printable and when, which are local to this source, to
  // format in the same way.
  if (s.filter) o += filterRows(*s.filter, now, printable, when);
  if (!s.heartbeat) {
    row("Heartbeat", "none sent yet");
  } else if (s.heartbeat->ok) {
    row("Heartbeat", "ok, " + when(s.heartbeat->time, now));
  } else {
    row("Heartbeat", "FAILED " + when(s.heartbeat->time, now) + ": " + printable(s.heartbeat->error));
  }
  if (!s.refresh) {
    row("Peer refresh", "none yet");
  } else if (s.refresh->ok) {
    const RefreshStatus& r = *s.refresh;
    row("Peer refresh", "ok, " + when(r.time, now) + ": " + std::to_string(r.added) + " added, " +
                            std::to_string(r.updated) + " updated, " + std::to_string(r.removed) + " removed");
  } else {
    row("Peer refresh", "FAILED " + when(s.refresh->time, now) + ": " + printable(s.refresh->error));
  }
  if (s.watch) row("Watch", watchRow(*s.watch, printable, s.watch->since > 0 ? when(s.watch->since, now) : ""));
  if (s.dns) row("DNS", dnsRow(*s.dns));
  if (!s.repairs.empty()) {
    std::string v;
    for (const RepairCount& r : s.repairs) {
      v += (v.empty() ? "" : "; ") + printable(r.kind) + " " + std::to_string(r.count) + "x, last " + when(r.last, now);
    }
    row("Repairs", v);
  }

  o += "\nPeers: " + std::to_string(s.peers.size()) + "\n";
  if (s.peers.empty()) return o;
  std::vector<std::vector<std::string>> cells{
      {"ADDRESS", "PUBLIC KEY", "ENDPOINT", "MODE", "HANDSHAKE", "RECEIVED", "SENT"}};
  // ROUTES and PATH are optional columns. Whatever is decided here for the heading must be
  // repeated for each peer below, because the widths are sized from the heading and indexed by the
  // cells of every line.
  const bool withRoutes = s.routes && s.routes->accepting;
  if (withRoutes) cells[0].push_back("ROUTES");
  // With local endpoints: which kind of path each peer takes.
  const bool withKind = std::any_of(s.peers.begin(), s.peers.end(), [](const PeerStatus& p) { return !p.path.kind.empty(); });
  // Position 4 puts PATH between MODE and HANDSHAKE. The peers' lines insert at the same position,
  // before their ROUTES cell is added at the end, so both orders of building give the same
  // columns.
  if (withKind) cells[0].insert(cells[0].begin() + 4, "PATH");
  for (const PeerStatus& p : s.peers) {
    const PathStatus& path = p.path;
    // Cells are made printable before they are measured, as a replacement can shorten the text: a
    // two-byte C1 control turns into one `?`. A missing measurement shows "-", which differs from
    // a handshake time of 0, shown as "never".
    cells.push_back({printable(p.address), printable(p.publicKey), p.endpoint.empty() ? "-" : printable(p.endpoint),
                     printable(path.mode),
                     path.latestHandshake ? (*path.latestHandshake == 0 ? "never" : duration(now - *path.latestHandshake) + " ago")
                                          : "-",
                     path.rxBytes ? bytes(*path.rxBytes) : "-", path.txBytes ? bytes(*path.txBytes) : "-"});
    if (withKind) cells.back().insert(cells.back().begin() + 4, path.kind.empty() ? "-" : printable(path.kind));
    if (withRoutes) cells.back().push_back(p.routes.empty() ? "-" : printable(peerRoutesCell(p.routes)));
  }
  std::vector<size_t> width(cells[0].size(), 0);
  // Widths are taken in bytes while pad counts characters. A byte count is at least the character
  // count, so text outside ASCII may widen a column, but the lines still align because each is
  // padded to the same width.
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  for (const auto& line : cells) {
    std::string text;
    // The last cell is not padded, which keeps trailing blanks off the lines.
    for (size_t i = 0; i < line.size(); ++i) text += i + 1 == line.size() ? line[i] : pad(line[i], width[i]);
    o += text + "\n";
  }
  return o + refusedRoutesLines(s.peers, printable);
}

namespace {

// Reads and checks a status file: 0 with `s` and `text`, else 1 with `err`.
int loadStatusFile(const std::string& statusPath, Status& s, std::string& text, std::string& err) {
  std::string error;
  // The read is capped at 64 MiB (64 shifted left by 20 bits is 67108864 bytes).
  ReadStatus rs = readWholeFile(statusPath, text, error, 64u << 20);
  if (rs != ReadStatus::Ok) {
    // Sorts the failure for the operator: no file means no client, no permission names the group
    // that may read it, and anything else passes on the reader's own error. lstat does not follow
    // links, so a dangling link is not taken for an absent file. errno is tested right behind the
    // call that set it.
    struct stat st;
    if (::lstat(statusPath.c_str(), &st) != 0 && errno == ENOENT) {
      err = "vexoctl: vexo-client is not running (no status file " + statusPath + ")\n";
    } else if (::access(statusPath.c_str(), R_OK) != 0 && errno == EACCES) {
      err = "vexoctl: cannot read the status file: " + error + " (root and the members of the group " +
            settings().statusGroup + " may read it)\n";
    } else {
      err = "vexoctl: cannot read the status file: " + error + "\n";
    }
    return 1;
  }
  if (!decodeStatus(text, s, error)) {
    err = "vexoctl: the status file " + statusPath + " is damaged: " + printable(error) + "\n";
    return 1;
  }
  // Comes after decoding because the check needs what the file says about its writer. A client
  // that ended without removing its file would otherwise be shown as running. Like the message for
  // a missing file, this one contains "is not running", which statusOfAll searches for; the
  // wording has to stay in step.
  if (!writerAlive(s)) {
    err = "vexoctl: vexo-client is not running (the status file " + statusPath + " is left from process " +
          std::to_string(s.pid) + ", which has ended)\n";
    return 1;
  }
  return 0;
}

// The status file and its peers file (statusfile.h), as one document in
// `text`. The client replaces them one after the other: a pair caught in
// between is read again, a few times, before it is called damaged.
int loadStatus(const std::string& statusPath, Status& s, std::string& text, std::string& err) {
  for (int attempt = 1;; ++attempt) {
    // Each attempt starts again from the status file, since the pair has to match and either half
    // may have been replaced. A status without a separate peers file is complete already, and its
    // text is returned as it was read.
    if (int rc = loadStatusFile(statusPath, s, text, err); rc != 0 || !s.peersFile) return rc;
    std::string error;
    if (loadStatusPeers(statusPath, s, error)) {
      // The text read from disk lacks the peers, so it is encoded anew from the merged Status;
      // `status --json` prints this text.
      text = encodeStatus(s);
      return 0;
    }
    // Five attempts with 20 ms between them, so at most four sleeps or about 80 ms, before the
    // mismatch is reported.
    if (attempt == 5) {
      err = "vexoctl: the status file " + statusPath + " lacks its peers: " + printable(error) + "\n";
      return 1;
    }
    ::usleep(20000);
  }
}

// `vexoctl status` beside instances: a table for each client that runs, the
// plain one first. Clients that do not run are passed over; a file that
// cannot be read is said.
int statusOfAll(const std::string& statusPath, const std::vector<std::string>& names, std::string& out,
                std::string& err) {
  std::vector<std::pair<std::string, std::string>> all{{"vexo-client", statusPath}};
  for (const std::string& n : names) all.push_back({"vexo-client@" + n, settings().runDir + "/" + n + "/status.json"});
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& [unit, path] : all) {
    Status s;
    std::string text, why;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (loadStatus(path, s, text, why) != 0) {
      // Tells a client that has ended from a file that cannot be used by the message text, as
      // loadStatus returns 1 for both. The first is skipped silently, the second is collected in
      // `err` while the other clients are still shown.
      if (why.find("is not running") == std::string::npos) err += why;
      continue;
    }
    shown.push_back({unit, renderStatusTable(s, unixNow())});
  }
  // The plain client alone (an instance's directory outlives it) reads as ever.
  if (shown.size() == 1 && shown[0].first == all[0].first) return out = shown[0].second, 0;
  // One shown client is enough for status 0, even when `err` carries complaints about others.
  for (const auto& [unit, table] : shown) out += (out.empty() ? "" : "\n") + ("== " + unit + " ==\n") + table;
  if (!shown.empty()) return 0;
  // Nothing runs and nothing was complained about: loading the plain client's file again supplies
  // the usual "is not running" message, so the operator does not get an empty answer.
  if (err.empty()) {
    Status s;
    std::string text;
    return loadStatus(statusPath, s, text, err);
  }
  return 1;
}

}  // namespace

int runVexoctl(const std::vector<std::string>& argv, const std::string& plainStatusPath, std::string& out,
               std::string& err) {
  std::vector<std::string> args = argv;
  std::string instance, statusPath = plainStatusPath;
  // `-n NAME` is recognised only in front of the command and is then removed, so the tests below
  // see the same words with or without an instance. A lone `-n` fails the size test and ends as a
  // usage error.
  if (args.size() >= 2 && args[0] == "-n") {
    instance = args[1];
    args.erase(args.begin(), args.begin() + 2);
    std::string why;
    // The name is checked before it becomes part of the paths below. For check-config a bad name
    // counts as not usable (1), for other commands as a usage error (2).
    if (!checkInstanceName(instance, why)) {
      err = "vexoctl: -n: not an instance name: " + printable(why) + "\n";
      return args.size() == 1 && args[0] == "check-config" ? 1 : 2;
    }
    statusPath = settings().runDir + "/" + instance + "/status.json";
    // Has to be set before checkConfig calls configPath(), so that the instance's own file becomes
    // the default.
    settings().defaultConfigPath = settings().vexoDir + "/" + instance + "/client.json";
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out = kUsage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out = std::string("vexoctl ") + CLIENT_VERSION + "\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "check-config") return checkConfig(out, err, instance);
  const bool json = args.size() == 2 && args[0] == "status" && args[1] == "--json";
  const bool metrics = args.size() == 1 && args[0] == "metrics";
  // Commands must match word for word, so an extra argument is an error rather than being ignored.
  // The message quotes `argv`, not `args`, to show the line as typed, including `-n NAME`.
  if (!(json || metrics || (args.size() == 1 && args[0] == "status"))) {
    std::string given;
    for (const std::string& a : argv) given += (given.empty() ? "" : " ") + a;
    err = (argv.empty() ? std::string("vexoctl: no command given\n")
                        : "vexoctl: unknown command or options: " + printable(given) + "\n") +
          kUsage;
    return 2;
  }
  // Only the plain table covers several clients. JSON and metrics keep to one status file, as
  // their output is a single document for other programs to read.
  if (instance.empty() && !json && !metrics) {
    if (const std::vector<std::string> names = instanceNames(settings().runDir); !names.empty())
      return statusOfAll(statusPath, names, out, err);
  }

  std::string text;
  Status s;
  if (int rc = loadStatus(statusPath, s, text, err); rc != 0) return rc;
  if (json) {
    out = neutralised(text, true);
  } else if (metrics) {
    out = encodeMetrics(s);
  } else {
    out = renderStatusTable(s, unixNow());
  }
  return 0;
}

}  // namespace vexo
