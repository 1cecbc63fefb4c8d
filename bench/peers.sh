# The peer lists and canned replies of the benchmarks (bench/run,
# bench/cross-memory), for the scripted coordinator. Source it; ROUTES (default
# 0) is the prefixes each peer carries.
# Peer lists: N valid entries with distinct keys and addresses.
# With --routes K, each carries K prefixes of its own: /24s from 100.96.0.0/12.
peer_list() {
  awk -v n="$1" -v k="${ROUTES:-0}" 'BEGIN {
    printf "{\"success\":true,\"peers\":["
    for (i = 1; i <= n; i++) {
      printf "%s{\"node_id\":\"n%d\",\"name\":\"node-%d\",\"public_key\":\"A%041dA=\",\"ip\":\"100.65.%d.%d\",\"endpoint\":\"198.51.100.%d:51820\"",
        (i > 1 ? "," : ""), i, i, i, int(i / 250), i % 250 + 1, i % 250 + 1
      if (k > 0) {
        printf ",\"routes\":["
        for (r = 0; r < k; r++) { j = (i - 1) * k + r; printf "%s\"100.%d.%d.0/24\"", (r ? "," : ""), 96 + int(j / 256), j % 256 }
        printf "]"
      }
      printf "}"
    }
    printf "]}"
  }'
}
replies_for() {
  printf '{"POST /api/v1/node/register": {"body": {"success": true}},
 "POST /api/v1/network/join": {"body": {"success": true, "ip_assigned": "100.64.1.2", "cidr": "100.64.1.0/24"}},
 "GET /api/v1/network/peers": {"body_file": "peers-%d.json"},
 "POST /api/v1/node/heartbeat": {"body": {"success": true}}}\n' "$1"
}
