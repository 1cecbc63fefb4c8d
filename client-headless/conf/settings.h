#pragma once
// Everything the client takes from the host or from fixed build values, in one
// place, so tests can point the units at fixture files, short periods and local
// servers. The shipped binary only ever uses the defaults.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "build_constants.h"
#include "conf/pathtiming.h"

namespace vexo {

inline constexpr const char* CLIENT_VERSION = "7.55-headless";

/// Host part of the coordinator's URL; an IPv6 literal gets brackets.
std::string hostForUrl(const std::string& host);

struct Settings {
  std::string defaultConfigPath = "/etc/vexo/client.json";
  std::string vexoDir = "/etc/vexo";
  std::string keyFile = "/etc/vexo/wg_private.key";
  std::string machineIdPath = "/etc/machine-id";
  std::string osReleasePath = "/etc/os-release";

  std::string coordinatorURL = std::string(VEXO_COORDINATOR_TLS ? "https://" : "http://") + hostForUrl(VEXO_BUILD_COORDINATOR_HOST) + ":10000/api/v1";
  std::string serverEndpoint = hostForUrl(VEXO_BUILD_COORDINATOR_HOST) + ":10005";
  std::string serverPublicKey = VEXO_BUILD_SERVER_PUBLIC_KEY;

  /// Where the running client describes itself for `vexoctl status`; "" for none.
  std::string statusPath = "/run/vexo/status.json";
  /// With VEXO_CACHED_START=1: the directory of the start-up cache (the first
  /// entry of $STATE_DIRECTORY takes its place when a service manager sets it).
  std::string stateDir = "/var/lib/vexo";
  /// The group that may read the status file besides root (the package makes
  /// it); while no such group exists only root may.
  std::string statusGroup = "vexo";

  std::chrono::milliseconds settleDelay{500};
  std::chrono::milliseconds heartbeatPeriod{30000};
  std::chrono::milliseconds refreshPeriod{300000};
  /// The path watch's times; `pathTiming.check` is how often it reads the
  /// peers' state. With a silence limit of three keep-alive periods (15 s), a
  /// dead path is left within 20 s; 720 looks an hour, each on the interface's
  /// control socket when it has one (wgstate.h), else one `wg` run.
  PathTiming pathTiming;
  /// A node that came up from its cache tries the join again after about
  /// the first delay, doubling up to the last one (each with jitter).
  std::chrono::milliseconds rejoinFirst{10000};
  std::chrono::milliseconds rejoinMax{300000};

  /// With VEXO_WATCH=1 (watch.h): one peer-list watch held at a time, each
  /// asking the coordinator to hold it this long (whole seconds on the wire).
  bool watch = false;
  std::chrono::milliseconds watchWait{50000};
  /// A watch reply later than its wait by more than this is a transport failure.
  std::chrono::milliseconds watchSlack{10000};

  std::chrono::milliseconds connectTimeout{30000};
  /// A connected request that receives nothing for this long has failed.
  std::chrono::milliseconds silenceLimit{60000};
  /// No request, redirects and dialling included, lasts longer than this.
  std::chrono::milliseconds requestLimit{300000};
  /// A reply body past this size is abandoned as a transport failure.
  size_t maxReplyBytes = size_t{64} << 20;
  /// TLS build: the CA bundle for the coordinator's certificate ("" for the
  /// system's trust store, where SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::string tlsCaFile = VEXO_BUILD_COORDINATOR_CA_FILE;
  /// For the fuzzer and tests fed arbitrary redirects: connect to loopback
  /// addresses only, and ask no name resolver.
  bool loopbackOnly = false;

  /// Site to site (siteroutes.h): VEXO_ADVERTISE_ROUTES as given (nullopt
  /// when unset), VEXO_ACCEPT_ROUTES=1, VEXO_ROUTES_SNAT (off only for "0").
  std::optional<std::string> advertiseRoutes;
  bool acceptRoutes = false;
  bool routesSnat = true;
  /// Local endpoints (net/localendpoints.h): VEXO_LOCAL_ENDPOINTS=1, and
  /// VEXO_LOCAL_ENDPOINTS_ALLOW as given (nullopt when unset).
  bool localEndpoints = false;
  std::optional<std::string> localEndpointsAllow;
  /// How often the host's addresses are read, and at most how often reported.
  std::chrono::milliseconds localEndpointsPeriod{10000};
  /// The switch of IPv4 forwarding, which a node that carries prefixes needs.
  std::string ipForwardPath = "/proc/sys/net/ipv4/ip_forward";
  /// Where a userspace WireGuard keeps its control sockets (IFACE.sock); the
  /// path watch reads an interface there when one answers, else through `wg`.
  std::string wgSocketDir = "/var/run/wireguard";
  /// One reading of the socket, whole, takes no longer than this (less than a
  /// check period, so checks never pile up) and is no longer than this.
  std::chrono::milliseconds wgStateTimeout{3000};
  size_t maxWgStateBytes = size_t{64} << 20;
  /// One host in several networks (instance.h reads these from VEXO_INSTANCE,
  /// VEXO_IFACE and VEXO_LISTEN_PORT). `instance` names this one ("" for the
  /// plain client); `iface`, when set, names the interface whatever the join
  /// says; `listenPort` is WireGuard's UDP port.
  std::string instance;
  std::string iface;
  int listenPort = 51820;
  /// Where the running clients keep their status: status.json for the plain
  /// one, NAME/status.json for an instance.
  std::string runDir = "/run/vexo";
};

Settings& settings();

}  // namespace vexo
