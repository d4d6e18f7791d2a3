#!/bin/bash
# The installed tree as an application developer meets it, run under the
# rig (pcscd-rig.sh): installs the build into a scratch root, builds the
# example program with pkg-config alone, and signs on the simulated GSC-IS v2
# card through the installed registry, libraries and cache daemon.
#
#   install_e2e.sh BUILD_DIR TLSIMVPCD [COMPILER FLAGS...]
set -u
build="$1"
simvpcd="$2"
shift 2
compiler=("${@:-cc}")
[ $# -gt 0 ] || compiler=(cc)

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/tlinst.XXXXXX) || exit 1
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/root"
cmake --install "$build" --prefix "$root" --component Unspecified >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install"; }

# No test double, and nothing writable by others.
doubles=$(find "$root" -name '*fake*')
[ -z "$doubles" ] || fail "test doubles installed: $doubles"
open=$(find "$root" -perm -o+w ! -type l)
[ -z "$open" ] || fail "writable by others: $open"
for dir in run run/user; do
  [ "$(stat -c %a "$root/$dir")" = 755 ] || fail "$dir is not 0755"
done

export PKG_CONFIG_PATH="$root/lib/pkgconfig"
flags=$(pkg-config --cflags --libs tolvane) || fail "pkg-config tolvane"
# shellcheck disable=SC2086
"${compiler[@]}" -o "$work/tlsign" "$root/docs/example/tlsign.c" $flags || fail "building the example"

unset LD_LIBRARY_PATH
export TOLVANE_ROOT="$root" TOLVANE_RUN_DIR="$work/cache" TOLVANE_USER_DIR="$work/user"
export TOLVANE_NAMED_DIR="$work/named" TOLVANE_ETC_DIR="$work/etc"
mkdir -p "$TOLVANE_NAMED_DIR" "$TOLVANE_ETC_DIR"

"$root/bin/tlcached" -NoDaemon -NoCardMonitor 2>"$work/cached.log" &
pids+=($!)
"$simvpcd" --model gscv2-realistic --control "$work/sim.ctl" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$TOLVANE_RUN_DIR/TLCache.sock" ] && break; sleep 0.1; done
[ -S "$TOLVANE_RUN_DIR/TLCache.sock" ] || { cat "$work/cached.log"; fail "tlcached did not start"; }

# The card reaches the reader a moment after the simulator starts.
reader="$TL_RIG_READER 00 00"
for _ in $(seq 50); do
  if "$work/tlsign" 271828 "$reader" >"$work/out.txt" 2>&1; then
    cat "$work/out.txt"
    grep -q "^reader: $reader\$" "$work/out.txt" || fail "reader not listed"
    grep -q "^signed: 256 bytes" "$work/out.txt" || fail "no signature"
    echo "PASS"
    exit 0
  fi
  grep -q "connect: -1805[23]" "$work/out.txt" || break
  sleep 0.2
done
cat "$work/out.txt" "$work/cached.log" "$work/sim.log"
fail "the example did not sign"
