#include "conf/instance.h"

#include <algorithm>
#include <cstdio>

namespace vexo {

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The /24 of a dotted IPv4 address: its first three octets; "" when it is none.
std::string slash24(std::string_view a) {
  int parts = 0, digits = 0, value = 0;
  for (char c : a) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return "";
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = value = 0;
    } else {
      return "";
    }
  }
  if (parts != 3 || digits == 0) return "";
  return std::string(a.substr(0, a.rfind('.')));
}

}  // namespace

bool checkIfaceName(std::string_view name, std::string& why) {
  if (name.empty()) return why = "an interface name cannot be empty", false;
  if (name.size() > 15) return why = quoted(name) + " is longer than 15 bytes", false;
  if (name == "." || name == "..") return why = quoted(name) + " is not an interface name", false;
  for (unsigned char c : name) {
    if (c == '/' || isSpace(c) || c < 0x20 || c == 0x7f)
      return why = quoted(name) + " holds '/', white space or a control character", false;
  }
  return true;
}

bool parsePort(std::string_view text, int& port, std::string& why) {
  long v = 0;
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) v = v * 10 + (c - '0');
  }
  if (!ok || v < 1 || v > 65535) return why = quoted(text) + " is not a port from 1 to 65535", false;
  port = static_cast<int>(v);
  return true;
}

bool checkInstanceName(std::string_view name, std::string& why) {
  if (name.empty()) return why = "an instance name cannot be empty", false;
  if (name.size() > 15) return why = quoted(name) + " is longer than 15 characters", false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return why = quoted(name) + " holds a character other than letters, digits, '-' and '_'", false;
  }
  return true;
}

std::string instanceIface(std::string_view name) { return ("vx-" + std::string(name)).substr(0, 15); }

int firstFreePort(const std::vector<int>& used, int from) {
  for (int p = std::max(from, 1); p <= 65535; ++p) {
    if (std::find(used.begin(), used.end(), p) == used.end()) return p;
  }
  return 0;
}

bool applyInstanceEnvironment(Settings& s, const EnvGetter& env, std::string& why) {
  auto get = [&](const char* name) -> std::string_view {
    const char* v = env(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  auto bad = [&](const char* name, const std::string& reason) { return why = std::string(name) + ": " + reason, false; };
  std::string reason;
  if (auto v = get("VEXO_INSTANCE"); !v.empty()) {
    if (!checkInstanceName(v, reason)) return bad("VEXO_INSTANCE", reason);
    s.instance = v;
    s.statusPath = s.runDir + "/" + s.instance + "/status.json";
  }
  if (auto v = get("VEXO_KEY_FILE"); !v.empty()) {
    if (v.front() != '/' || v.back() == '/') return bad("VEXO_KEY_FILE", quoted(v) + " is not an absolute file path");
    s.keyFile = v;
    s.vexoDir = s.keyFile.substr(0, std::max<size_t>(s.keyFile.rfind('/'), 1));
  }
  if (auto v = get("VEXO_IFACE"); !v.empty()) {
    if (!checkIfaceName(v, reason)) return bad("VEXO_IFACE", reason);
    s.iface = v;
  }
  if (auto v = get("VEXO_LISTEN_PORT"); !v.empty()) {
    if (!parsePort(v, s.listenPort, reason)) return bad("VEXO_LISTEN_PORT", reason);
  }
  if (!s.instance.empty() && s.iface.empty()) s.iface = instanceIface(s.instance);
  return true;
}

std::string collision(const Holding& me, const std::vector<Holding>& others) {
  auto who = [](const Holding& o) { return o.instance.empty() ? std::string("the plain vexo-client") : "instance " + o.instance; };
  // Names first, then ports, then networks: the first of these a start would hit.
  for (const Holding& o : others) {
    if (!me.iface.empty() && o.iface == me.iface) return "interface " + me.iface + " is in use by " + who(o);
  }
  for (const Holding& o : others) {
    if (me.port != 0 && o.port == me.port) return "port " + std::to_string(me.port) + " is in use by " + who(o);
  }
  const std::string mine = slash24(me.address);
  for (const Holding& o : others) {
    if (!mine.empty() && slash24(o.address) == mine)
      return "network " + mine + ".0/24 overlaps that of " + who(o) + " (" + o.address + "/24)";
  }
  return "";
}

}  // namespace vexo
