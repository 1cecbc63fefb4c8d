#!/usr/bin/env bash
# Downloads (never installs) the packages the DNS check of test_systemd.sh
# installs inside its container: systemd-resolved and dnsmasq-base, with the
# libraries dnsmasq needs that this machine lacks, into
# $VEXO_BUILD_DIR/ct-debs; and prometheus-node-exporter for the metrics of its
# instances (its dependencies are this machine's own). Installing systemd-resolved here would take over
# this machine's resolver; in the container it changes a throw-away overlay.
set -euo pipefail
: "${VEXO_BUILD_DIR:?set VEXO_BUILD_DIR to the build directory}"
dir=$VEXO_BUILD_DIR/ct-debs
want=(systemd-resolved dnsmasq-base libnetfilter-conntrack3 libnfnetlink0 prometheus-node-exporter)
have=1
for p in "${want[@]}"; do compgen -G "$dir/${p}_*.deb" >/dev/null || have=0; done
# systemd-resolved installs only beside the systemd of its own version (the
# container's is this machine's): after an upgrade of systemd, download anew.
sd=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
compgen -G "$dir/systemd-resolved_${sd//:/%3a}_*.deb" >/dev/null || have=0
((have)) && { echo "kept $dir"; exit 0; }
command -v apt-get >/dev/null || { echo "SKIP: no apt-get"; exit 77; }
mkdir -p "$dir.new"
# As root, apt's download user cannot write into a directory of the checkout.
# A machine whose package lists are old (or were never read) names versions
# the mirror no longer has: read them anew once, and try again.
(cd "$dir.new" && apt-get download -q "${want[@]}" 2>&1) ||
  { apt-get update -qq && (cd "$dir.new" && apt-get download -q "${want[@]}" 2>&1); } ||
  { rm -rf "$dir.new"; echo "FAIL: apt-get download ${want[*]}" >&2; exit 1; }
rm -rf "$dir"
mv "$dir.new" "$dir"
ls "$dir"
