# The network's DNS under the real systemd-resolved, in the container of
# test_systemd.sh, which sources this file with the package installed and the
# service stopped (it uses in_ct, $R, $HOST, $SCRIPTED, $SB, $DEMO_HUB_KEY).
# systemd-resolved and dnsmasq are installed in the container only (its root
# is a throw-away overlay), from the packages tests/package/ct_dns_debs.sh
# downloads; never on this machine.
#
#   container (private network)                 netns vexo-dnshub (in the container)
#   ┌────────────────────────────────────┐      ┌────────────────────────────────────────┐
#   │ vexo-client.service   wg0 100.64.1.2 ─ WG ─ hub0 100.64.1.1 (wireguard-go, :10005) │
#   │ systemd-resolved, stub 127.0.0.53  │      │ dnsmasq on 100.64.1.1: corp.test, and   │
#   │                                    │      │   outside.example to see what arrives   │
#   │ ct-hub 192.0.2.1/24 ─────── veth ─────────── hub-ct 192.0.2.2/24                    │
#   │ /etc/hosts: HOST → 192.0.2.2       │      │ scripted coordinator :10000, dns        │
#   └────────────────────────────────────┘      │   "100.64.1.1" in its join reply        │
#                                               └────────────────────────────────────────┘
#
# Checked: the servers and "~." on wg0 after the start, a name of the zone
# resolving through the overlay with getent, every name going there; with
# VEXO_DNS_DOMAINS=corp.test only that zone; nothing left in resolved after a
# stop; after the client is killed and restarted, no second copy. Last, the
# container is put back as it was for the rest of test_systemd.sh.

ct_dns() {
  local debs=$VEXO_BUILD_DIR/ct-debs
  if ! compgen -G "$debs/systemd-resolved_*.deb" >/dev/null || ! compgen -G "$debs/dnsmasq-base_*.deb" >/dev/null; then
    [[ ${VEXO_E2E_REQUIRED:-0} != 1 ]] || fail "no systemd-resolved and dnsmasq-base packages in $debs (tests/package/ct_dns_debs.sh)"
    echo "SKIP (DNS part): no systemd-resolved and dnsmasq-base packages in $debs (run tests/package/ct_dns_debs.sh)"
    return 0
  fi
  # All but prometheus-node-exporter, which the instances' check installs.
  in_ct dpkg -i "$debs"/[!p]*.deb >"$SB/out/dns-dpkg.out" 2>&1 || { cat "$SB/out/dns-dpkg.out"; fail "installing systemd-resolved and dnsmasq-base"; }
  in_ct ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
  in_ct systemctl start systemd-resolved.service || fail "systemd-resolved does not start"

  # The hub: its WireGuard, the network's DNS server and the coordinator.
  local hubns=(ip netns exec vexo-dnshub) pub
  pub=$(in_ct sed -n 's/^ *"wg_public_key": *"\(.*\)",\{0,1\}$/\1/p' /etc/vexo/client.json)
  [[ -n $pub ]] || fail "no public key in the container's client.json"
  printf '%s\n' "$DEMO_HUB_KEY" >"$R/root/hub.key"
  in_ct ip netns add vexo-dnshub
  in_ct ip link add ct-hub type veth peer name hub-ct netns vexo-dnshub
  in_ct ip addr add 192.0.2.1/24 dev ct-hub
  in_ct ip link set ct-hub up
  in_ct "${hubns[@]}" ip addr add 192.0.2.2/24 dev hub-ct
  in_ct "${hubns[@]}" ip link set hub-ct up
  in_ct "${hubns[@]}" ip link set lo up
  in_ct "${hubns[@]}" wireguard-go hub0 >"$SB/out/dns-hub0.log" 2>&1 || { cat "$SB/out/dns-hub0.log"; fail "hub0"; }
  in_ct "${hubns[@]}" wg set hub0 private-key /root/hub.key listen-port 10005 peer "$pub" allowed-ips 100.64.1.2/32
  in_ct "${hubns[@]}" ip addr add 100.64.1.1/24 dev hub0
  in_ct "${hubns[@]}" ip link set hub0 up
  in_ct systemd-run --unit=vexo-dnsmasq --quiet -p NetworkNamespacePath=/run/netns/vexo-dnshub \
    dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --no-resolv --no-hosts --bind-interfaces \
    --listen-address=100.64.1.1 --local=/corp.test/ --host-record=build01.corp.test,100.64.1.77 \
    --address=/outside.example/203.0.113.77 --log-queries --log-facility=-
  script_replies '{"success":true}' \
    '{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24","dns":"100.64.1.1"}' \
    '{"success":true,"peers":[]}' >"$R/root/dns-replies.json"
  in_ct systemd-run --unit=vexo-dnscoord --quiet -p NetworkNamespacePath=/run/netns/vexo-dnshub "$SCRIPTED" \
    --listen 192.0.2.2:10000 --replies /root/dns-replies.json --log /root/dns-requests.log
  cp "$R/etc/hosts" "$SB/hosts.saved"
  printf '127.0.0.1 localhost\n192.0.2.2 %s\n' "$HOST" >"$R/etc/hosts"
  cp "$R/etc/default/vexo-client" "$SB/default.saved"

  # resolve NAME: what getent makes of NAME within a few seconds (the first
  # query may have to wait for the tunnel's handshake).
  resolve() {
    local i out
    for ((i = 0; i < 40; i++)); do
      out=$(in_ct getent hosts "$1" 2>/dev/null) && { echo "$out"; return 0; }
      sleep 0.25
    done
    return 1
  }
  link_says() { in_ct resolvectl "$1" wg0 2>&1 | sed 's/^Link [0-9]* (wg0): *//'; }
  queries_for() { in_ct journalctl -u vexo-dnsmasq -o cat --no-pager | grep -c "query\[A\] $1 from" || true; }
  start_dns() {
    in_ct timeout 60 systemctl start vexo-client.service ||
      { in_ct journalctl -u vexo-client --no-pager -n 30 || true; fail "start with DNS: $1"; }
  }

  # 1. Every name through the network's servers.
  start_dns "~."
  [[ $(link_says dns) == 100.64.1.1 ]] || fail "resolvectl dns wg0: $(in_ct resolvectl dns wg0 2>&1)"
  [[ $(link_says domain) == "~." ]] || fail "resolvectl domain wg0: $(in_ct resolvectl domain wg0 2>&1)"
  [[ $(resolve build01.corp.test) == "100.64.1.77"*"build01.corp.test" ]] ||
    { in_ct resolvectl status --no-pager || true; fail "build01.corp.test does not resolve through the overlay"; }
  [[ $(resolve outside.example) == "203.0.113.77"* ]] || fail "outside.example did not go to the network's server"
  in_ct vexoctl status | grep -qxF "DNS           100.64.1.1 via systemd-resolved (~.)" ||
    fail "vexoctl status: $(in_ct vexoctl status)"
  in_ct journalctl -u vexo-client -o cat --no-pager | grep -qxF "   ✅ 已应用 DNS: 100.64.1.1 (systemd-resolved, ~.)" ||
    fail "journal: $(in_ct journalctl -u vexo-client -o cat --no-pager | tail -20)"

  # systemd-resolved restarted: it keeps what the link had (it saves it under
  # /run); the client's check at each refresh is for one that does not.
  in_ct systemctl restart systemd-resolved.service
  [[ $(resolve build01.corp.test) == "100.64.1.77"* && $(link_says dns) == 100.64.1.1 ]] ||
    fail "after a restart of systemd-resolved: $(in_ct resolvectl dns 2>&1)"

  # 2. Killed, and restarted by systemd: the servers once, on the new wg0.
  local pid
  pid=$(in_ct systemctl show -P MainPID vexo-client.service)
  in_ct systemctl kill --kill-who=main -s KILL vexo-client.service
  for _ in $(seq 1 300); do
    [[ $(in_ct systemctl show -P MainPID vexo-client.service) != "$pid" &&
       $(in_ct systemctl is-active vexo-client.service || true) == active ]] && break
    sleep 0.1
  done
  [[ $(in_ct systemctl is-active vexo-client.service || true) == active ]] || fail "not restarted after a kill"
  [[ $(in_ct resolvectl dns 2>&1 | grep -c 100.64.1.1) == 1 && $(link_says dns) == 100.64.1.1 ]] ||
    fail "after a kill and restart: $(in_ct resolvectl dns 2>&1)"
  [[ $(resolve build01.corp.test) == "100.64.1.77"* ]] || fail "no resolution after the restart"
  in_ct timeout 60 systemctl stop vexo-client.service

  # 3. Stopped: nothing of it left in resolved.
  [[ $(in_ct resolvectl dns 2>&1) != *100.64.1.1* && $(in_ct resolvectl domain 2>&1) != *"~."* ]] ||
    fail "left in resolved after the stop: $(in_ct resolvectl dns 2>&1) $(in_ct resolvectl domain 2>&1)"

  # 4. Split DNS: the zone goes there, other names do not.
  printf 'VEXO_DNS_DOMAINS=corp.test\n' >>"$R/etc/default/vexo-client"
  start_dns "corp.test"
  [[ $(link_says domain) == "~corp.test" && $(link_says default-route) == no ]] ||
    fail "split DNS: $(in_ct resolvectl domain wg0 2>&1) $(in_ct resolvectl default-route wg0 2>&1)"
  [[ $(resolve build01.corp.test) == "100.64.1.77"* ]] || fail "split DNS: build01.corp.test does not resolve"
  local before
  before=$(queries_for outside.example)
  in_ct getent hosts outside.example >/dev/null 2>&1 && fail "split DNS: outside.example resolved through the overlay"
  [[ $(queries_for outside.example) == "$before" ]] || fail "split DNS: outside.example reached the network's server"
  in_ct timeout 60 systemctl stop vexo-client.service
  [[ $(in_ct resolvectl domain 2>&1) != *corp.test* ]] || fail "split domain left: $(in_ct resolvectl domain 2>&1)"

  # The container as it was: its coordinator, hosts and service settings.
  cp "$SB/hosts.saved" "$R/etc/hosts"
  cp "$SB/default.saved" "$R/etc/default/vexo-client"
  in_ct systemctl stop vexo-dnsmasq vexo-dnscoord
  in_ct "${hubns[@]}" ip link del hub0
  in_ct ip link del ct-hub
  in_ct ip netns del vexo-dnshub
}
ct_dns
