#pragma once
// One host in several networks: the per-instance settings, their checks, and
// whether an instance would collide with another running on the same host.
// Decisions only; reading the environment goes through a getter, and the other
// instances come in as values (the caller reads their status files).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/settings.h"

namespace vexo {

/// The exit status of a client that would collide with another instance: the
/// template unit keeps it from restarting.
inline constexpr int kCollisionExit = 3;

/// A Linux interface name: 1 to 15 bytes, no '/', no white space, not "." or "..".
bool checkIfaceName(std::string_view name, std::string& why);
/// A UDP port, 1 to 65535, in plain decimal digits.
bool parsePort(std::string_view text, int& port, std::string& why);
/// An instance name: 1 to 15 letters, digits, '-' and '_'.
bool checkInstanceName(std::string_view name, std::string& why);
/// The interface an instance gets: "vx-NAME", cut to 15 bytes.
std::string instanceIface(std::string_view name);
/// The first port from `from` up that is not in `used`; 0 when none is left.
int firstFreePort(const std::vector<int>& used, int from = 51821);

using EnvGetter = std::function<const char*(const char*)>;
/// Reads VEXO_INSTANCE, VEXO_KEY_FILE, VEXO_IFACE and VEXO_LISTEN_PORT into
/// `s`; an unset or empty variable leaves the default. False, with `why`
/// naming the variable and its value, on the first one that is not valid.
bool applyInstanceEnvironment(Settings& s, const EnvGetter& env, std::string& why);

/// What a running client holds on this host, as its status file tells.
struct Holding {
  std::string instance;  ///< "" for the plain client
  std::string iface;
  int port = 0;          ///< 0: not known
  std::string address;   ///< the overlay address; its /24 is the instance's
};
/// Why `me` cannot run beside `others` (each another instance), or "" when it
/// can: the same interface name, the same port, or, when `me.address` is set,
/// an overlay /24 that overlaps another's.
std::string collision(const Holding& me, const std::vector<Holding>& others);

}  // namespace vexo
