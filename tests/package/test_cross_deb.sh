#!/usr/bin/env bash
# The ARM packages (scripts/package --arch arm64 and --arch armhf) against
# this machine's: the same control fields but the architecture and the
# installed size, the same maintainer scripts, the same files with the same
# modes, owners and links, byte for byte but for the two programs; those are
# ELF programs for the right machine and ABI, with the same hardening as this
# machine's; the debug symbols packages alike. VEXO_DEB is the package of
# this machine (CTest: from the package.build fixture; by hand,
# tests/package/build_deb.sh makes one). The ARM packages are built for the
# same coordinator into $VEXO_BUILD_DIR/package-cross (a Release build each:
# minutes).
set -euo pipefail
: "${VEXO_BUILD_DIR:?set VEXO_BUILD_DIR to the build directory}"
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
  { echo "SKIP: dpkg-deb or dpkg-shlibdeps missing (scripts/install-deps --package)"; exit 77; }
if [[ -z ${VEXO_DEB:-} ]]; then
  VEXO_DEB=$(bash "$src/tests/package/build_deb.sh" | tail -1) || exit $?
fi
[[ -f $VEXO_DEB ]] || fail "no package at $VEXO_DEB"
native=$(dpkg --print-architecture)
version=7.55-headless-1
dir=$VEXO_BUILD_DIR/package-cross
rm -rf "$dir"
mkdir -p "$dir"

# unpack DEB INTO: its files and its control area.
unpack() { mkdir -p "$2/ctrl"; dpkg-deb -x "$1" "$2/root"; dpkg-deb -e "$1" "$2/ctrl"; }
# control DEB: its control file without the fields that differ by
# architecture, and the lowest versions of the libraries it depends on, which
# dpkg-shlibdeps takes from each architecture's symbols (armhf's libgcc-s1
# has its own).
control() {
  dpkg-deb -f "$1" | grep -Ev '^(Architecture|Installed-Size|Build-Ids):' | sed -E '/^Depends:/s/ \([^)]*\)//g'
}
# listing DEB: mode, owner and path (and a link's target) of each member.
listing() { dpkg-deb --contents "$1" | awk '{ $3 = ""; $4 = ""; $5 = ""; print }'; }
# hardening BIN: what the hardening flags leave in a program.
hardening() {
  local h
  h=$(readelf -hldW --dyn-syms "$1")
  grep -q 'Type: *DYN' <<<"$h" && echo pie
  grep -q 'GNU_RELRO' <<<"$h" && echo relro
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$h" && echo bindnow
  grep -q '__stack_chk_fail' <<<"$h" && echo stack-protector
  grep -Eq '__[a-z_]+_chk(@| )' <<<"$h" && echo fortify
  grep -Eq 'GNU_STACK.* RW ' <<<"$h" && echo noexecstack
  return 0
}

unpack "$VEXO_DEB" "$dir/$native"
unpack "${VEXO_DEB/vexo-client_/vexo-client-dbgsym_}" "$dir/$native-dbgsym"
want_hardening=$(hardening "$dir/$native/root/usr/bin/vexo-client")
[[ $want_hardening == *bindnow*stack-protector*fortify* ]] || fail "this machine's package is not hardened: $want_hardening"

for arch in arm64 armhf; do
  case $arch in
    arm64) machine=AArch64 class=ELF64 loader=/lib/ld-linux-aarch64.so.1 ;;
    armhf) machine=ARM class=ELF32 loader=/lib/ld-linux-armhf.so.3 ;;
  esac
  env -u VEXO_PACKAGE_REVISION VEXO_PACKAGE_BUILD_DIR=$dir/build-$arch VEXO_PACKAGE_OUT_DIR=$dir \
    "$src/scripts/package" --arch "$arch" -DVEXO_COORDINATOR_HOST=coord.example.net >"$dir/$arch.log" 2>&1 ||
    { tail -40 "$dir/$arch.log"; fail "scripts/package --arch $arch failed (lintian errors fail it too)"; }
  deb=$dir/vexo-client_${version}_$arch.deb
  dbgsym=$dir/vexo-client-dbgsym_${version}_$arch.deb
  for built in "$deb" "$dbgsym"; do
    grep -qxF "built $built ($(du -k "$built" | cut -f1) KiB)" "$dir/$arch.log" || fail "$built not reported"
  done
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb: Architecture $(dpkg-deb -f "$deb" Architecture)"
  [[ $(dpkg-deb -f "$dbgsym" Architecture) == "$arch" ]] || fail "$dbgsym: Architecture"
  diff -u <(control "$VEXO_DEB") <(control "$deb") || fail "$arch: control fields differ from $native's"
  diff -u <(control "${VEXO_DEB/vexo-client_/vexo-client-dbgsym_}") <(control "$dbgsym") ||
    fail "$arch: the debug symbols package's control fields differ from $native's"
  diff -u <(listing "$VEXO_DEB") <(listing "$deb") || fail "$arch: files differ from $native's"
  # Its files are named by the programs' build IDs, which differ.
  diff -u <(listing "${VEXO_DEB/vexo-client_/vexo-client-dbgsym_}" | sed -E 's|\.build-id/.+|.build-id/ID|' | sort -u) \
    <(listing "$dbgsym" | sed -E 's|\.build-id/.+|.build-id/ID|' | sort -u) ||
    fail "$arch: the debug symbols package's files differ from $native's"
  unpack "$deb" "$dir/$arch"
  for f in conffiles postinst prerm postrm; do
    [[ ! -e $dir/$native/ctrl/$f ]] || cmp "$dir/$native/ctrl/$f" "$dir/$arch/ctrl/$f" || fail "$arch: $f differs"
  done
  # Everything but the programs, unit files and manual pages included, is the same.
  while IFS= read -r -d '' f; do
    rel=${f#"$dir/$native/root/"}
    [[ $rel == usr/bin/* ]] && continue
    cmp "$f" "$dir/$arch/root/$rel" || fail "$arch: $rel differs from $native's"
  done < <(find "$dir/$native/root" -type f -print0)
  for bin in vexo-client vexoctl; do
    elf=$(readelf -hlW "$dir/$arch/root/usr/bin/$bin")
    grep -Eq "Class: *$class\$" <<<"$elf" && grep -Eq "Machine: *$machine\$" <<<"$elf" ||
      fail "$arch: $bin is not an $class $machine program: $(grep -E 'Class|Machine' <<<"$elf")"
    grep -qF "[Requesting program interpreter: $loader]" <<<"$elf" || fail "$arch: $bin does not ask for $loader"
    [[ $arch != armhf ]] || grep -Eq 'Flags:.*hard-float ABI' <<<"$elf" || fail "armhf: $bin is not hard-float"
    got=$(hardening "$dir/$arch/root/usr/bin/$bin")
    [[ $got == "$want_hardening" ]] || fail "$arch: $bin hardening '$(echo $got)', want '$(echo $want_hardening)'"
  done
  echo "ok: $arch packages match $native's ($(du -k "$deb" | cut -f1) KiB, dbgsym $(du -k "$dbgsym" | cut -f1) KiB)"
done
echo "PASS"
