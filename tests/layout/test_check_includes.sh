#!/usr/bin/env bash
# The include check on small trees of its own: a clean one passes; a cycle
# (header and source counted together), an include into a higher folder and an
# include without its folder each fail, naming the include at fault.
set -euo pipefail
check="python3 $(dirname "$0")/check_includes.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# tree DIR FILE=TEXT...: writes each file (its lines separated by |).
tree() {
  local dir=$1 file
  shift
  rm -rf "$dir"
  for file in "$@"; do
    mkdir -p "$dir/$(dirname "${file%%=*}")"
    tr '|' '\n' <<<"${file#*=}" >"$dir/${file%%=*}"
  done
}
fail() { echo "FAIL: $*" >&2; exit 1; }

# expect NAME STATUS PATTERN: the check of $tmp/NAME ends with STATUS and prints PATTERN.
expect() {
  local out rc=0
  out=$($check "$tmp/$1" 2>&1) || rc=$?
  [[ $rc -eq $2 ]] || fail "$1: status $rc, not $2: $out"
  grep -qF -- "$3" <<<"$out" || fail "$1: no \"$3\" in: $out"
}

tree "$tmp/clean" 'base/a.h=#pragma once' 'base/a.cpp=#include "base/a.h"' \
  'wg/b.h=#include "base/a.h"' 'wg/b.cpp=#include "wg/b.h"|#include "build_constants.h"' \
  'client.cpp=#include "wg/b.h"'
expect clean 0 "no cycle"

# b.cpp includes c.h and c.h includes b.h: a cycle through a source.
tree "$tmp/cycle" 'wg/b.h=#pragma once' 'wg/b.cpp=#include "wg/c.h"' 'wg/c.h=#include "wg/b.h"'
expect cycle 1 'wg/b.cpp:1: includes "wg/c.h"'
expect cycle 1 'include cycle between wg/b, wg/c'

tree "$tmp/upward" 'conf/s.h=#include "wg/p.h"' 'wg/p.h=#pragma once'
expect upward 1 'conf/s.h:1: includes "wg/p.h": conf/ may not include the higher folder wg/'

tree "$tmp/top" 'wg/w.cpp=#include "cache.h"' 'cache.h=#pragma once'
expect top 1 'wg/w.cpp:1: includes "cache.h": wg/ may not include the higher folder top/'

tree "$tmp/bare" 'wg/p.h=#pragma once' 'wg/w.cpp=#include "p.h"'
expect bare 1 'wg/w.cpp:1: includes "p.h", which is no unit'

tree "$tmp/folder" 'extra/x.h=#pragma once'
expect folder 1 'folder "extra" is not in the folder order'
echo "check_includes: every case as expected"
