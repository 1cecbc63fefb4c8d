#!/usr/bin/env bash
# test_cut_inuse against a hub that keeps nobody alive (a plain WireGuard peer
# that sends nothing unasked): the same cuts and the same targets.
OV_HUB_KEEPALIVE=0 exec bash "$(dirname "$0")/test_cut_inuse.sh" "$@"
