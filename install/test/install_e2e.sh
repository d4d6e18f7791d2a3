#!/bin/bash
# The installed tree as an application developer meets it, run under the
# rig (pcscd-rig.sh): installs the build into a scratch root (every file of
# it listed in the install manifest), builds the two example programs with
# pkg-config alone, signs on the simulated GSC-IS v2 card through the
# card-service layer and on the simulated PIV card through the PIV API, with
# the installed registry, libraries and cache daemon, then uninstalls as the
# README says.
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
manifest="$build/install_manifest_Unspecified.txt"
rm -f "$manifest"
cmake --install "$build" --prefix "$root" --component Unspecified >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install"; }

# Every file and link under the root is in the manifest, the ones written at
# install time among them.
[ -s "$manifest" ] || fail "no install manifest"
unlisted=$(find "$root" ! -type d | sort | comm -23 - <(sort -u "$manifest"))
[ -z "$unlisted" ] || fail "installed but not in the manifest: $unlisted"
for file in lib/pkgconfig/tolvane.pc lib/pkgconfig/tlpivapi.pc lib/systemd/system/tlcached.service \
            include/tlpivapi.h docs/ARCHITECTURE.md docs/example/pivsign.c; do
  grep -qx "$root/$file" "$manifest" || fail "$file is not in the manifest"
done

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
flags=$(pkg-config --cflags --libs tlpivapi) || fail "pkg-config tlpivapi"
# shellcheck disable=SC2086
"${compiler[@]}" -o "$work/pivsign" "$root/docs/example/pivsign.c" $flags || fail "building the PIV example"

unset LD_LIBRARY_PATH
export TOLVANE_ROOT="$root" TOLVANE_RUN_DIR="$work/cache" TOLVANE_USER_DIR="$work/user"
export TOLVANE_NAMED_DIR="$work/named" TOLVANE_ETC_DIR="$work/etc"
mkdir -p "$TOLVANE_NAMED_DIR" "$TOLVANE_ETC_DIR"

# Every program README names answers --help from the install.
for program in tlcached tlcardmonitor tltokend tlconsole tlpinprompt tltokendclient; do
  "$root/bin/$program" --help >"$work/help.txt" 2>&1 || { cat "$work/help.txt"; fail "bin/$program --help"; }
  grep -q "^usage: $program" "$work/help.txt" || fail "bin/$program --help: no usage"
  # An option it does not know: the usage on standard error, status 2,
  # nothing started (the time-out would end a daemon that started).
  status=0
  timeout 10 "$root/bin/$program" --no-such-option >"$work/out.txt" 2>"$work/err.txt" || status=$?
  [ "$status" -eq 2 ] || fail "bin/$program --no-such-option: status $status, not 2"
  grep -q "usage: $program" "$work/err.txt" || { cat "$work/err.txt"; fail "bin/$program --no-such-option: no usage on stderr"; }
done

"$root/bin/tlcached" -NoDaemon -NoCardMonitor 2>"$work/cached.log" &
pids+=($!)
"$simvpcd" --model gscv2-realistic --control "$work/sim.ctl" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$TOLVANE_RUN_DIR/TLCache.sock" ] && break; sleep 0.1; done
[ -S "$TOLVANE_RUN_DIR/TLCache.sock" ] || { cat "$work/cached.log"; fail "tlcached did not start"; }

# Runs an example until the card it signs on has reached the reader (a
# moment after the simulator starts): sign PROGRAM NOT-YET-PATTERN
sign() {
  local program="$1" notYet="$2"
  for _ in $(seq 50); do
    if "$work/$program" 271828 "$reader" >"$work/out.txt" 2>&1; then
      cat "$work/out.txt"
      grep -q "^reader: $reader\$" "$work/out.txt" || fail "$program: reader not listed"
      grep -q "^signed: 256 bytes" "$work/out.txt" || fail "$program: no signature"
      return 0
    fi
    grep -q "$notYet" "$work/out.txt" || break
    sleep 0.2
  done
  cat "$work/out.txt" "$work/cached.log" "$work/sim.log"
  fail "$program did not sign"
}
reader="$TL_RIG_READER 00 00"
sign tlsign "connect: -1805[23]"

# The PIV card in its place, signed on through the PIV API.
echo quit >"$work/sim.ctl"
wait "${pids[1]}"
pids=("${pids[0]}")
"$simvpcd" --model piv-realistic --control "$work/sim.ctl" >"$work/sim.log" 2>&1 &
pids+=($!)
sign pivsign "connect failed: 2 PIV_CONNECTION_FAILURE"
# The PIV example names the status it fails with, and takes --help as such.
"$work/pivsign" 00000000 "$reader" >"$work/out.txt" 2>&1 && fail "pivsign signed with a wrong PIN"
grep -q "^login failed: 8 PIV_AUTHENTICATION_FAILURE (" "$work/out.txt" || { cat "$work/out.txt"; fail "pivsign: wrong PIN not named"; }
"$work/pivsign" --help >"$work/out.txt" 2>&1 || fail "pivsign --help"
grep -q "^usage: pivsign" "$work/out.txt" || fail "pivsign --help: no usage"
grep -q "^reader:" "$work/out.txt" && fail "pivsign --help reached the card"
# An option is not a PIN: the usage on standard error, status 2, no card.
for program in tlsign pivsign; do
  status=0
  "$work/$program" --bogus "$reader" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  [ "$status" -eq 2 ] || fail "$program --bogus: status $status"
  grep -q "^usage: $program" "$work/err.txt" || fail "$program --bogus: no usage on standard error"
  [ -s "$work/out.txt" ] && fail "$program --bogus reached the card"
done

# Uninstall as the README says: the manifest's files, then the empty folders.
xargs -d '\n' rm -f -- <"$manifest" || fail "removing the manifest's files"
find "$root" -depth -type d -empty -delete
[ ! -e "$root" ] || fail "left after uninstalling: $(find "$root")"
echo "PASS"
