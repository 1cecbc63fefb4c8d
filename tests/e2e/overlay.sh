# A real overlay for the end-to-end tests and the demo: the stand-in
# coordinator, a WireGuard hub and up to three nodes, each in its own network
# namespace inside the sandbox of lib.sh. Source it after lib.sh; call
# overlay_up after enter_sandbox.
#
#                                hub (netns vexo-hub-PID)
#   ┌──────────────────────────────────────────────────────────────────────┐
#   │ vexo-coordinator 0.0.0.0:10000 (networks net1 and relay, hub hub0)   │
#   │ hub0 100.64.1.1/24, UDP 10005, demo hub key; ip_forward=1            │
#   │ to-n1 192.0.2.1/24    to-n2 198.51.100.1/24    to-n3 203.0.113.1/24  │
#   └────────┬──────────────────────┬──────────────────────┬───────────────┘
#            │ veth                 │ veth                 │ veth
#   ┌────────┴─────────┐   ┌────────┴─────────┐   ┌────────┴─────────┐
#   │ n1 vexo-n1-PID   │   │ n2 vexo-n2-PID   │   │ n3 vexo-n3-PID   │
#   │ eth0 192.0.2.2   │   │ eth0 198.51.100.2│   │ eth0 203.0.113.2 │
#   │ wg0 (UDP 51820)  │   │ wg0 (UDP 51820)  │   │ wg0 (UDP 51820)  │
#   │ vexo-client      │   │ vexo-client      │   │ vexo-client      │
#   └──────────────────┘   └──────────────────┘   └──────────────────┘
#
# Each node sits in its own underlay network, routed by the hub namespace, like
# hosts at three sites: the coordinator then records three distinct endpoints,
# and node-to-node WireGuard packets cross the hub's router but not hub0. This
# needs no bridge, so it is the same topology on every machine.
#
# Every namespace has its own /run (the userspace WireGuard control socket is
# /run/wireguard/IFACE.sock, and every node names its interface wg0) and, by
# `ip netns exec`'s /etc/netns/NAME binds, its own /etc/hosts (vexo-coordinator
# is the hub's address on the node's link), /etc/machine-id and /etc/vexo.
#
# Sites behind NAT: `ov_nat NODE KIND` before overlay_up puts NODE behind a
# router of its own, which masquerades the site's LAN behind the WAN address
# the node would otherwise have (so OV_ADDR stays the site's public address,
# the one the hub and other sites see). The hub namespace stays the internet.
#
#                      site router of node nN (netns vexo-rN-PID)
#   hub to-nN ──veth── ┌──────────────────────────────────────────────┐
#                      │ wan OV_ADDR[nN]          lan 100.80.N.1/24   │
#                      │ ip_forward=1; nft, leaving by wan:           │
#                      │   masquerade          (KIND keep)            │
#                      │   masquerade random   (KIND random)          │
#                      │ new flows coming in by wan: dropped          │
#                      └───────────────────────┬──────────────────────┘
#                                              │ veth
#                      ┌───────────────────────┴──────────────────────┐
#                      │ nN vexo-nN-PID   eth0 100.80.N.2/24 (OV_LAN) │
#                      │ default via 100.80.N.1; wg0, vexo-client     │
#                      └──────────────────────────────────────────────┘
#
# "keep" maps a flow's source port to itself where it is free (the node's
# 51820 stays 51820 outside, so the hub's view of the node is the address every
# site can reach it at, once the node has sent there first: the holes two such
# sites punch by sending to each other meet). "random" picks a new source port
# for every destination, so what the hub sees is of no use to another site and
# the two ends of a pair never reach each other directly.
#
# Cuts (nftables in the hub's router, table inet vexo_cut, made on first use):
# they drop packets between sites' public addresses where the hub forwards
# them, and, for a cut uplink, everything to and from the site, the hub's own
# traffic included. The table also counts what one site sends another.
#
#   n1 CMD...  n2 CMD...  n3 CMD...  hub CMD...   run CMD there
#   ov_start_client NODE BINARY [ENV=VAL...]    start a client, wait for its report
#   ov_stop_client NODE SIGNAL                   signal it and reap it; status in $RC
#   ov_ping NODE ADDRESS                         until one echo is answered (bounded)
#   ov_start_lines NODE IP PEERS [keys]          NODE's expected transcript up to its report
#   ov_stop_cleanly NODE IFACE                   SIGTERM: status 0, shutdown lines, IFACE gone
#   ov_coordinator_stop / ov_coordinator_start [PROGRAM ARGS...]   the coordinator goes, comes back
#   ov_nat NODE keep|random                      (before overlay_up) NODE's site behind a NAT
#   ov_nat_shared NODE WITH                      (before overlay_up, after ov_nat WITH) NODE on
#                                                WITH's LAN, behind the same router (a bridge there)
#   OV_HUB_KEEPALIVE=SECONDS                     (before overlay_up) the hub's keep-alive on every
#                                                node (the stand-in's default: 4 s; 0: none at all)
#   r1 CMD... (rN)                               run CMD in NODE nN's site router
#   ov_cut A B / ov_cut_both A B / ov_heal A B   drop A→B / both ways / drop nothing between them
#   ov_uplink_down NODE / ov_uplink_up NODE      cut NODE's site off from everything / restore it
#   ov_wire_bytes A B                            bytes sent from site A to site B (IP packets)
#   ov_relayed A B                               packets and bytes the hub relayed between them
#   overlay_down                                 stop and remove everything (also on exit)

OV_NODES=(n1 n2 n3)
declare -A OV_NS=([hub]=vexo-hub-$$ [n1]=vexo-n1-$$ [n2]=vexo-n2-$$ [n3]=vexo-n3-$$)
declare -A OV_HUB_ADDR=([n1]=192.0.2.1 [n2]=198.51.100.1 [n3]=203.0.113.1)
declare -A OV_ADDR=([n1]=192.0.2.2 [n2]=198.51.100.2 [n3]=203.0.113.2)
declare -A OV_ID=([n1]=c0ffee00000000000000000000000001 [n2]=c0ffee00000000000000000000000002
                  [n3]=c0ffee00000000000000000000000003)
declare -A OV_LAN=()      # a NAT site's node address (OV_ADDR is then its router's WAN address)
declare -A OV_NAT=()      # NODE -> keep | random, for the sites behind a NAT
declare -A OV_SHARE=()    # NODE -> the node whose site (router and LAN) it shares
declare -A OV_PID=()      # running clients by node
declare -A OV_NETNS=()    # "net:[inode]" of every namespace made, for the leftover check
OV_HUB_IP=100.64.1.1
OV_USERSPACE=""           # the userspace WireGuard program, or "" for the kernel's
OV_STARTED=()             # namespaces created so far, for overlay_down

# ov_prefix NODE: sets OV_PREFIX to the command words that run what follows
# inside NODE's namespaces with NODE's own /run (with what the sandbox keeps
# under /run, such as a checkout there, bound into it). Each step execs the
# next, so a background "${OV_PREFIX[@]}" CMD & leaves CMD's own pid in $!.
ov_prefix() {
  OV_PREFIX=(ip netns exec "${OV_NS[$1]}" bash -c 'mount --rbind "$0" /run && export TMPDIR=/run && exec "$@"'
             "$OV_DIR/$1/run")
}
# ov_exec NODE CMD...: CMD there, in the foreground.
ov_exec() { local OV_PREFIX; ov_prefix "$1"; shift; "${OV_PREFIX[@]}" "$@"; }
hub() { ov_exec hub "$@"; }
n1() { ov_exec n1 "$@"; }
n2() { ov_exec n2 "$@"; }
n3() { ov_exec n3 "$@"; }
r1() { ov_exec r1 "$@"; }
r2() { ov_exec r2 "$@"; }
r3() { ov_exec r3 "$@"; }

# ov_nat NODE KIND: before overlay_up, puts NODE's site behind a NAT router;
# KIND "keep" (masquerade, ports kept where free) or "random" (masquerade
# random: a new source port per destination).
ov_nat() {
  [[ $1 == n[123] ]] || fail "ov_nat: no such node '$1'"
  [[ $2 == keep || $2 == random ]] || fail "ov_nat: KIND is keep or random, not '$2'"
  [[ -z ${OV_DIR:-} ]] || fail "ov_nat: call it before overlay_up"
  OV_NAT[$1]=$2
  OV_NS[r${1#n}]=vexo-r${1#n}-$$
  OV_LAN[$1]=100.80.${1#n}.2
}

# ov_nat_shared NODE WITH: before overlay_up, after `ov_nat WITH KIND`: NODE
# sits on WITH's LAN (100.80.W.0/24, a bridge in WITH's router, NODE at .3),
# behind the same router and public address. The router does not hairpin:
# what a node sends to the public address is for the router itself.
ov_nat_shared() {
  [[ -n ${OV_NAT[$2]:-} ]] || fail "ov_nat_shared: put $2 behind a NAT first"
  [[ -z ${OV_DIR:-} ]] || fail "ov_nat_shared: call it before overlay_up"
  OV_SHARE[$1]=$2
  OV_NAT[$1]=${OV_NAT[$2]}
  OV_LAN[$1]=100.80.${2#n}.3
  OV_ADDR[$1]=${OV_ADDR[$2]}
  OV_HUB_ADDR[$1]=${OV_HUB_ADDR[$2]}
}

# ov_wireguard_mode: "kernel" when this kernel can make WireGuard links (probed
# in a throwaway namespace), else "userspace".
ov_wireguard_mode() {
  local probe=vexo-probe-$$ mode=userspace
  ip netns add "$probe"
  ip -n "$probe" link add wgprobe type wireguard 2>/dev/null && mode=kernel
  ip netns del "$probe"
  echo "$mode"
}

# overlay_up MODE NODES: the hub (coordinator and hub0) and NODES (1 to 3)
# nodes, with their configs written but no client started. MODE is "kernel" or
# "userspace" (wireguard-go, for the hub and, via VEXO_WG_USERSPACE, the nodes).
overlay_up() {
  local mode=$1 count=$2 node ns i
  [[ $mode == kernel ]] || OV_USERSPACE=wireguard-go
  if [[ -n $OV_USERSPACE ]]; then
    command -v "$OV_USERSPACE" >/dev/null || skip "$OV_USERSPACE (userspace WireGuard) is not installed"
    [[ -c /dev/net/tun ]] || skip "no /dev/net/tun for userspace WireGuard"
  fi
  local tool
  for tool in wg ip ping; do command -v "$tool" >/dev/null || skip "'$tool' is not installed"; done
  ((${#OV_NAT[@]} == 0)) || ov_need_nft "NAT sites"
  OV_NODES=("${OV_NODES[@]:0:count}")
  OV_DIR=$SB/overlay
  mkdir -p /etc/vexo  # mount point for each node's own /etc/vexo
  trap 'overlay_exit' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  local routers=()
  for node in "${OV_NODES[@]}"; do
    [[ -n ${OV_NAT[$node]:-} && -z ${OV_SHARE[$node]:-} ]] && routers+=("r${node#n}")
  done
  for node in hub "${routers[@]}" "${OV_NODES[@]}"; do
    ns=${OV_NS[$node]}
    mkdir -p "$OV_DIR/$node/run" /etc/netns/"$ns"
    sandbox_kept_into "$OV_DIR/$node/run" /run
    ip netns add "$ns"
    OV_STARTED+=("$ns")
    OV_NETNS[$node]=$(ip netns exec "$ns" readlink /proc/self/ns/net)
    ip -n "$ns" link set lo up
  done

  for node in "${OV_NODES[@]}"; do
    ns=${OV_NS[$node]}
    if [[ -n ${OV_SHARE[$node]:-} ]]; then
      ov_lan_port "${OV_SHARE[$node]}" "$node"
    elif [[ -n ${OV_NAT[$node]:-} ]]; then
      ov_nat_site "$node"
    else
      ov_veth "${OV_NS[hub]}" "to-$node" "${OV_HUB_ADDR[$node]}" "$ns" eth0 "${OV_ADDR[$node]}"
    fi
    printf '127.0.0.1 localhost\n%s vexo-coordinator\n' "${OV_HUB_ADDR[$node]}" >/etc/netns/"$ns"/hosts
    printf '%s\n' "${OV_ID[$node]}" >/etc/netns/"$ns"/machine-id
    mkdir -p /etc/netns/"$ns"/vexo
    ov_write_config "$node" net1
  done
  hub sysctl -qw net.ipv4.ip_forward=1

  # The hub interface exists before the coordinator, which adds each joining
  # node to it as a /32 peer.
  install -m 0600 "$E2E_DIR/../fixtures/demo-hub.key" "$OV_DIR/hub/run/hub.key"
  if [[ -n $OV_USERSPACE ]]; then
    hub "$OV_USERSPACE" hub0 >"$OV_DIR/hub0.log" 2>&1 || { cat "$OV_DIR/hub0.log"; fail "$OV_USERSPACE hub0 failed"; }
  else
    hub ip link add hub0 type wireguard
  fi
  hub wg set hub0 private-key /run/hub.key listen-port 10005
  hub ip addr add "$OV_HUB_IP/24" dev hub0
  hub ip link set hub0 up
  [[ $(hub wg show hub0 public-key) == "$SERVER_PUB" ]] || fail "hub0 key is '$(hub wg show hub0 public-key)', not the demo hub's"

  cat >"$OV_DIR/hub/run/coordinator.json" <<JSON
{ "listen": "0.0.0.0:10000",
  "api_keys": ["demo-key"],
  "networks": [ {"id": "net1", "cidr": "100.64.1.0/24", "gateway": "100.64.1.1", "dns": ["1.1.1.1", "8.8.8.8"]},
                {"id": "relay", "cidr": "192.168.80.0/24"} ],
  "hub": {"interface": "hub0"${OV_HUB_KEEPALIVE:+, \"keepalive\": $OV_HUB_KEEPALIVE}} }
JSON
  ov_coordinator_start
}

# ov_coordinator_start [PROGRAM ARGS...]: the stand-in coordinator in the hub,
# by default the overlay's own (/run/coordinator.json there), with a fresh state
# (it holds its state in memory); waits until it listens on port 10000.
ov_coordinator_start() {
  local i
  (($#)) || set -- "$COORDINATOR" --config /run/coordinator.json
  ov_prefix hub
  "${OV_PREFIX[@]}" "$@" "${COORD_TLS_ARGS[@]}" >>"$OV_DIR/coordinator.log" 2>&1 </dev/null &
  OV_COORDINATOR_PID=$!
  for ((i = 0; i < 200; i++)); do
    hub bash -c '(exec 3<>/dev/tcp/127.0.0.1/10000) 2>/dev/null' && return 0
    kill -0 "$OV_COORDINATOR_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$OV_DIR/coordinator.log"
  fail "the coordinator does not listen on the hub's port 10000"
}

# ov_coordinator_stop: the coordinator goes away (SIGTERM, reaped); the hub's
# WireGuard interface stays.
ov_coordinator_stop() {
  [[ -n ${OV_COORDINATOR_PID:-} ]] || return 0
  kill -TERM "$OV_COORDINATOR_PID" 2>/dev/null || true
  wait "$OV_COORDINATOR_PID" 2>/dev/null || true
  OV_COORDINATOR_PID=""
}

# ov_veth UP_NS UP_IF UP_ADDR DOWN_NS DOWN_IF DOWN_ADDR: a link between two
# namespaces, a /24 each side, whose lower side routes everything via the upper.
ov_veth() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
  ip -n "$4" addr add "$6/24" dev "$5"
  ip -n "$4" link set "$5" up
  ip -n "$4" route add default via "$3"
}

# ov_nat_site NODE: NODE's link to the hub ends in its site router, which
# masquerades the site's LAN (100.80.N.0/24) behind the WAN address.
ov_nat_site() {
  local node=$1 r=r${1#n} rns ns=${OV_NS[$1]} lan_gw=100.80.${1#n}.1 how=masquerade
  rns=${OV_NS[$r]}
  [[ ${OV_NAT[$node]} == random ]] && how="masquerade random"
  ov_veth "${OV_NS[hub]}" "to-$node" "${OV_HUB_ADDR[$node]}" "$rns" wan "${OV_ADDR[$node]}"
  local other shared=0
  for other in "${!OV_SHARE[@]}"; do [[ ${OV_SHARE[$other]} == "$node" ]] && shared=1; done
  if ((shared)); then
    ip -n "$rns" link add lan type bridge
    ip -n "$rns" addr add "$lan_gw/24" dev lan
    ip -n "$rns" link set lan up
    ov_lan_port "$node" "$node"
  else
    ov_veth "$rns" lan "$lan_gw" "$ns" eth0 "${OV_LAN[$node]}"
  fi
  ov_exec "$r" sysctl -qw net.ipv4.ip_forward=1
  ov_exec "$r" nft -f - <<NFT || fail "$r: nft refused the NAT rules"
table ip vexo_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $how
  }
  # What comes in unasked is dropped, as home routers do; also to the router
  # itself, where it would otherwise be kept track of, and a node sending to
  # that same address and port later would get another source port.
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "wan" ct state new drop
  }
}
NFT
}

# ov_lan_port SITE NODE: NODE's eth0 on the LAN bridge of SITE's router.
ov_lan_port() {
  local rns=${OV_NS[r${1#n}]} ns=${OV_NS[$2]}
  ip -n "$rns" link add "lan-$2" type veth peer name eth0 netns "$ns"
  ip -n "$rns" link set "lan-$2" master lan up
  ip -n "$ns" addr add "${OV_LAN[$2]}/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "100.80.${1#n}.1"
}

# ov_need_nft WHAT: skips the test when nftables is missing, naming WHAT needed it.
ov_need_nft() { command -v nft >/dev/null || skip "'nft' (nftables) is not installed: no $1"; }

# The cut table in the hub's router; made by the first cut.
ov_cut_table() {
  hub nft list table inet vexo_cut >/dev/null 2>&1 && return 0
  ov_need_nft cuts
  hub nft -f - <<'NFT' || fail "the hub's router refused the cut rules"
table inet vexo_cut {
  set pair { type ipv4_addr . ipv4_addr; }
  set site { type ipv4_addr; }
  set count { type ipv4_addr . ipv4_addr; counter; }
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
    ip saddr . ip daddr @count
    ip saddr . ip daddr @pair drop
    ip saddr @site drop
    ip daddr @site drop
  }
  chain input {
    type filter hook input priority filter - 10; policy accept;
    ip saddr @site drop
  }
  chain output {
    type filter hook output priority filter - 10; policy accept;
    ip daddr @site drop
  }
}
NFT
}
# ov_cut_set OP SET ELEMENT: adds or deletes ELEMENT, once (adding one that is
# there, or deleting one that is not, is no error).
ov_cut_set() {
  ov_cut_table
  if [[ $1 == add ]]; then
    hub nft add element inet vexo_cut "$2" "{ $3 }"
  elif hub nft get element inet vexo_cut "$2" "{ $3 }" >/dev/null 2>&1; then
    hub nft delete element inet vexo_cut "$2" "{ $3 }"
  fi
}
ov_cut() { ov_cut_set add pair "${OV_ADDR[$1]} . ${OV_ADDR[$2]}"; }
ov_cut_both() { ov_cut "$1" "$2"; ov_cut "$2" "$1"; }
ov_heal() {
  ov_cut_set delete pair "${OV_ADDR[$1]} . ${OV_ADDR[$2]}"
  ov_cut_set delete pair "${OV_ADDR[$2]} . ${OV_ADDR[$1]}"
}
ov_uplink_down() { ov_cut_set add site "${OV_ADDR[$1]}"; }
ov_uplink_up() { ov_cut_set delete site "${OV_ADDR[$1]}"; }
# ov_wire_bytes A B: bytes of the IP packets sent from site A to site B that
# reached the hub's router (cut or not) since this was first asked for them.
ov_wire_bytes() {
  local el="${OV_ADDR[$1]} . ${OV_ADDR[$2]}" out
  ov_cut_table
  if ! out=$(hub nft get element inet vexo_cut count "{ $el }" 2>/dev/null); then
    hub nft add element inet vexo_cut count "{ $el }"
    echo 0
    return
  fi
  awk '{for (i = 1; i < NF; i++) if ($i == "bytes") {print $(i + 1) + 0; exit}}' <<<"$out"
}

# ov_relayed A B: "PACKETS BYTES" the hub has relayed between nodes A and B
# (in on hub0 and straight out again, both ways) since this was first asked
# for the pair; counted by nftables in the hub's router.
ov_relayed() {
  local a b el out
  a=$(ov_config_value "$1" assigned_ip) b=$(ov_config_value "$2" assigned_ip)
  [[ -n $a && -n $b ]] || fail "ov_relayed: $1 or $2 has no overlay address yet"
  ov_need_nft "a relay counter"
  hub nft list table inet vexo_relayed >/dev/null 2>&1 || hub nft -f - <<'NFT' || fail "the hub's router refused the relay counter"
table inet vexo_relayed {
  set pair { type ipv4_addr . ipv4_addr; counter; }
  chain forward {
    type filter hook forward priority filter - 20; policy accept;
    iifname "hub0" oifname "hub0" ip saddr . ip daddr @pair accept
  }
}
NFT
  for el in "$a . $b" "$b . $a"; do
    hub nft get element inet vexo_relayed pair "{ $el }" >/dev/null 2>&1 || hub nft add element inet vexo_relayed pair "{ $el }"
  done
  hub nft list set inet vexo_relayed pair |
    awk -v a="$a" -v b="$b" '{
      gsub(/[,{}]/, " ")
      for (i = 1; i + 6 <= NF; i++)
        if ((($i == a && $(i + 2) == b) || ($i == b && $(i + 2) == a)) && $(i + 3) == "counter") {
          p += $(i + 5); y += $(i + 7) }
    } END {print p + 0, y + 0}'
}

# ov_write_config NODE NETWORK: a fresh client.json (the client makes the keys).
ov_write_config() {
  printf '{\n  "api_key": "demo-key",\n  "node_name": "%s",\n  "network_id": "%s"\n}\n' "$1" "$2" \
    >"$(ov_config "$1")"
}
ov_config() { printf '/etc/netns/%s/vexo/client.json' "${OV_NS[$1]}"; }
# ov_config_value NODE KEY: a string value from the node's client.json.
ov_config_value() { sed -n 's/^ *"'"$2"'": *"\(.*\)",\{0,1\}$/\1/p' "$(ov_config "$1")"; }
ov_out() { printf '%s/%s.out' "$OV_DIR" "$1"; }

# ov_start_client NODE BINARY [ENV=VAL...]: runs BINARY as NODE's client in the
# background (its pid in OV_PID[NODE], its output in $(ov_out NODE)) and waits
# for its start-up report.
ov_start_client() {
  local node=$1 bin=$2 out; shift 2
  out=$(ov_out "$node")
  [[ -f $out ]] && mv "$out" "$out.prev"
  ov_prefix "$node"
  "${OV_PREFIX[@]}" env ${OV_USERSPACE:+VEXO_WG_USERSPACE=$OV_USERSPACE} "$@" "$bin" \
    >"$out" 2>"$OV_DIR/$node.err" </dev/null &
  OV_PID[$node]=$!
  ov_wait_line "$node" "   按 Ctrl+C 退出"
}

# ov_wait_line NODE LINE [COUNT]: until NODE's client has printed LINE COUNT
# times (default 1). Fails if the client ends first or after 60 s.
ov_wait_line() {
  local node=$1 line=$2 want=${3:-1} i n out
  out=$(ov_out "$node")
  for ((i = 0; i < 1200; i++)); do
    n=$(grep -cxF -- "$line" "$out" 2>/dev/null || true)
    ((n >= want)) && return 0
    if ! kill -0 "${OV_PID[$node]}" 2>/dev/null; then
      sed "s/^/[$node] /" "$out" "$OV_DIR/$node.err"
      fail "$node's client ended before printing '$line'"
    fi
    sleep 0.05
  done
  sed "s/^/[$node] /" "$out"
  fail "$node's client printed '$line' $n times, not $want"
}

# ov_stop_client NODE SIGNAL: sends SIGNAL and reaps the client; status in RC.
ov_stop_client() {
  local node=$1 pid=${OV_PID[$1]} i
  kill -s "$2" "$pid"
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && fail "$node's client still runs 30 s after SIG$2"
  RC=0
  wait "$pid" || RC=$?
  unset "OV_PID[$node]"
}

# ov_start_lines NODE IP PEERS [keys]: NODE's transcript up to its start-up
# report in net1, with IP assigned and PEERS coordinator peers counted; with
# "keys", the lines of a first start that makes (and stores) the key pair.
ov_start_lines() {
  local node=$1 ip=$2 key
  banner
  if [[ ${4:-} == keys ]]; then
    key=$(ov_config_value "$node" wg_public_key)
    printf '🔑 生成 WireGuard 密钥对...\n   ✅ 密钥对生成成功\n   公钥: %s...\n' "${key:0:20}"
  fi
  printf '📝 注册节点...\n   ✅ 注册成功: %s\n' "${OV_ID[$node]}"
  printf '🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: %s\n   网关: 100.64.1.1\n   DNS: [1.1.1.1 8.8.8.8]\n' "$ip"
  printf '🌐 设置 WireGuard 接口...\n   ✅ 添加服务器 peer: vexo-coordinator:10005\n'
  printf '   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: %s\n   ✅ 已添加 %d 个对等节点\n' "$ip" "$3"
  printf '✅ 客户端启动完成\n   节点 ID: %s\n   分配 IP: %s\n   接口: wg0\n   按 Ctrl+C 退出\n' "${OV_ID[$node]}" "$ip"
}

# ov_stop_cleanly NODE IFACE: SIGTERM ends NODE's client with status 0 and the
# shutdown lines; IFACE, its userspace program and its control socket are all
# gone (the program ends on its own once the link is deleted).
ov_stop_cleanly() {
  local node=$1 iface=$2 lines link i
  lines=$(wc -l <"$(ov_out "$node")")
  ov_stop_client "$node" TERM
  [[ $RC -eq 0 ]] || fail "$node exited with status $RC after SIGTERM"
  tail -n +$((lines + 1)) "$(ov_out "$node")" | diff -u <(cleanup_lines) - || fail "$node's shutdown lines differ"
  if link=$(ov_exec "$node" ip -o link show dev "$iface" 2>/dev/null); then fail "$node still has $iface: '$link'"; fi
  for ((i = 0; i < 200; i++)); do [[ -z $(ov_wg_processes "$node") ]] && break; sleep 0.05; done
  [[ -z $(ov_wg_processes "$node") ]] || fail "wireguard-go still runs in $node: pid '$(ov_wg_processes "$node")'"
  [[ ! -e $OV_DIR/$node/run/wireguard/$iface.sock ]] || fail "$node's $iface control socket is left"
}

# ov_ping NODE ADDRESS: one echo at a time until one is answered (the first may
# wait for a handshake); prints the reply line. At most 10 tries.
ov_ping() {
  local node=$1 dest=$2 i out
  for ((i = 0; i < 10; i++)); do
    if out=$(ov_exec "$node" ping -n -c 1 -W 2 "$dest" 2>&1); then
      grep -m1 'bytes from' <<<"$out"
      return 0
    fi
  done
  echo "$out"
  echo "$node: no answer from $dest in 10 tries" >&2
  return 1
}

# ov_peers NODE IFACE: the interface's peers, one "KEY ENDPOINT ALLOWED-IPS
# KEEPALIVE" line each, sorted.
ov_peers() { ov_exec "$1" wg show "$2" dump | tail -n +2 | awk -F'\t' '{print $1, $3, $4, $8}' | sort; }

# ov_wg_processes NODE: pids of userspace WireGuard programs in NODE's netns.
ov_wg_processes() {
  local p
  for p in $(pgrep -x "${OV_USERSPACE:-wireguard-go}" || true); do
    [[ $(readlink "/proc/$p/ns/net" 2>/dev/null) == "${OV_NETNS[$1]}" ]] && echo "$p"
  done
  return 0
}

# ov_admin METHOD PATH [BODY]: a request to the coordinator from inside the hub;
# prints the reply body.
ov_admin() {
  if ((COORD_TLS)); then
    hub bash -c '
      printf "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" \
        "$0" "$1" "${#2}" "$2" | openssl s_client -quiet -connect 127.0.0.1:10000 2>/dev/null | sed "1,/^\r\$/d"' \
      "$1" "$2" "${3:-}"
    return
  fi
  hub bash -c '
    exec 3<>/dev/tcp/127.0.0.1/10000 || exit 1
    printf "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" \
      "$0" "$1" "${#2}" "$2" >&3
    sed "1,/^\r\$/d" <&3' "$1" "$2" "${3:-}"
}

# overlay_leftovers: anything of the overlay still there (namespaces, or
# processes in its network namespaces), one line each; nothing when clean.
overlay_leftovers() {
  local ns p link
  for ns in $(ip netns list | awk '{print $1}'); do
    [[ " ${OV_NS[*]} " == *" $ns "* ]] && echo "namespace $ns"
  done
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/ns/net" 2>/dev/null) || continue
    for ns in "${!OV_NETNS[@]}"; do
      [[ $link == "${OV_NETNS[$ns]}" ]] && echo "process ${p#/proc/} ($(cat "$p/comm" 2>/dev/null)) in $ns"
    done
  done
  return 0
}

# overlay_down: clients get SIGTERM (each deletes its own interface), then the
# coordinator, every process left in the namespaces (userspace WireGuard
# daemons would keep a namespace alive) and the namespaces go.
overlay_down() {
  local node pid ns p i
  for node in "${!OV_PID[@]}"; do kill -TERM "${OV_PID[$node]}" 2>/dev/null || true; done
  for node in "${!OV_PID[@]}"; do
    pid=${OV_PID[$node]}
    for ((i = 0; i < 200; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "OV_PID[$node]"
  done
  ov_coordinator_stop
  for ns in "${OV_STARTED[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null || true; done
  done
  for ((i = 0; i < 100; i++)); do
    [[ -z $(for ns in "${OV_STARTED[@]}"; do ip netns pids "$ns" 2>/dev/null; done) ]] && break
    sleep 0.05
  done
  for ns in "${OV_STARTED[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf /etc/netns/"$ns"
  done
  OV_STARTED=()
}

overlay_exit() {
  local rc=$?
  trap '' INT TERM  # a second Ctrl+C must not cut the clean-up short
  overlay_down
  (exit $rc)
  sandbox_cleanup
}
