#!/bin/bash
# Runs a command against a private pcscd serving one vpcd reader.
#
#   pcscd-rig.sh [--reader NAME] [--] command [args...]
#
# pcscd runs in the foreground inside a private mount namespace: a tmpfs on
# /run/pcscd (pcscd's fixed socket folder) and an empty tmpfs over the driver
# folder, so it neither meets the machine's own pcscd nor claims its USB
# readers. Its reader.conf names one vpcd reader on a free TCP port; the
# command runs in the same namespace with
#   TL_VPCD_HOST, TL_VPCD_PORT   where the simulated card connects
#   TL_RIG_READER                the reader's friendly name
#   TL_RIG_DIR                   the rig's private folder
# and its exit status is the rig's. pcscd's output is prefixed "[pcscd]",
# the rig's own "[rig]". Exit 77 (CTest's skip code) when the rig cannot run
# here (not root, no unshare, no pcscd or vpcd driver).
#
# TL_RIG_PCSCD_DEBUG=1 runs pcscd with -d -a (debug and APDU logs).
# A command asked to list its tests (--gtest_list_tests) runs directly.
set -u

prefix() { sed -u "s/^/[$1] /"; }
say() { echo "[rig] $*" >&2; }

reader="Tolvane Sim"
while [ $# -gt 0 ]; do
  case "$1" in
    --reader) reader="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { say "usage: pcscd-rig.sh [--reader NAME] [--] command [args...]"; exit 2; }

for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done

driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so.0.8
pcscd_bin=/usr/sbin/pcscd

# --- inside the namespace -------------------------------------------------
if [ "${TL_RIG_INNER:-}" = 1 ]; then
  dir="$TL_RIG_DIR"
  if [ -d /run/pcscd ]; then
    mount -t tmpfs -o mode=0755 tlrig /run/pcscd || exit 1
  else
    # No folder to mount on, and creating one would leave it on the host's
    # /run: give the namespace a /run of its own instead.
    mount -t tmpfs -o mode=0755 tlrig /run || exit 1
    mkdir -p /run/pcscd
  fi
  mount -t tmpfs -o mode=0755,ro tlrig /usr/lib/pcsc/drivers || exit 1

  pcscd_pid=""
  cleanup() {
    if [ -n "$pcscd_pid" ] && kill -0 "$pcscd_pid" 2>/dev/null; then
      kill -TERM "$pcscd_pid" 2>/dev/null
      for _ in $(seq 1 100); do
        kill -0 "$pcscd_pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -0 "$pcscd_pid" 2>/dev/null && { say "pcscd did not stop, killing it"; kill -KILL "$pcscd_pid"; }
    fi
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM

  # LISTEN_FDS would make pcscd take a socket handed over by systemd.
  env -u LISTEN_FDS -u LISTEN_PID "$pcscd_bin" -f ${TL_RIG_PCSCD_DEBUG:+-d -a} -c "$dir/reader.conf.d" \
    > >(prefix pcscd) 2>&1 &
  pcscd_pid=$!

  # Ready once the socket exists and vpcd listens on its port.
  ready=0
  for _ in $(seq 1 200); do
    # The port must be held by this pcscd, not by another rig's.
    if [ -S /run/pcscd/pcscd.comm ] &&
       ss -Htlnp "sport = :$TL_VPCD_PORT" | grep -q "pid=$pcscd_pid,"; then
      ready=1
      break
    fi
    kill -0 "$pcscd_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$ready" != 1 ]; then
    say "pcscd did not get ready (socket or vpcd port $TL_VPCD_PORT)"
    exit 1
  fi
  unset TL_RIG_INNER
  "$@"
  exit $?
fi

# --- outside: checks, private folder, reader.conf, namespace ---------------
if [ "$(id -u)" != 0 ]; then say "needs root (mount namespace)"; exit 77; fi
if [ ! -x "$pcscd_bin" ] || [ ! -f "$driver" ]; then say "pcscd or the vpcd driver is missing"; exit 77; fi
if ! unshare -m true 2>/dev/null; then say "unshare -m is not allowed here"; exit 77; fi

dir=$(mktemp -d /tmp/tlrig.XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# A free port pair (vpcd may open one port per slot).
port=""
for _ in $(seq 1 50); do
  p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
  if [ -z "$(ss -Htln "( sport = :$p or sport = :$((p + 1)) )")" ]; then port=$p; break; fi
done
[ -n "$port" ] || { say "no free port"; exit 1; }

cp "$driver" "$dir/libifdvpcd.so"
mkdir "$dir/reader.conf.d"
cat > "$dir/reader.conf.d/vpcd" <<CONF
FRIENDLYNAME "$reader"
DEVICENAME   /dev/null:$port
LIBPATH      $dir/libifdvpcd.so
CHANNELID    $port
CONF

say "pcscd with vpcd reader \"$reader\" on port $port"
TL_RIG_INNER=1 TL_RIG_DIR="$dir" TL_VPCD_HOST=127.0.0.1 TL_VPCD_PORT=$port TL_RIG_READER="$reader" \
  unshare -m --propagation private "$0" --reader "$reader" -- "$@"
status=$?
exit $status
