#!/bin/bash
# Runs a command against a private pcscd serving one vpcd reader entry.
#
#   pcscd-rig.sh [--reader NAME] [--restartable] [--usb-driver LIBPATH] [--cached] [--] command [args...]
#
# pcscd runs in the foreground inside a private mount namespace: a tmpfs on
# /run/pcscd (pcscd's fixed socket folder) and an empty tmpfs over the driver
# folder, so it neither meets the machine's own pcscd nor claims its USB
# readers. Its reader.conf names one vpcd reader entry on a free TCP port
# (the driver's two slots: "<name> 00 00" there, "<name> 00 01" on the
# next port); the command runs in the same namespace with
#   TL_VPCD_HOST, TL_VPCD_PORT   where the simulated card connects
#   TL_RIG_READER                the reader's friendly name
#   TL_RIG_DIR                   the rig's private folder
# and its exit status is the rig's. pcscd's output is prefixed "[pcscd]",
# the rig's own "[rig]". Exit 77 (CTest's skip code) when the rig cannot run
# here (not root, no unshare, no pcscd or vpcd driver).
#
# --restartable lets the command stop and start the rig's pcscd (same
# reader.conf, same vpcd port) while it runs: the rig exports
#   TL_RIG_CONTROL               a FIFO taking one request per line,
#                                "stop|start|restart REPLY", REPLY being a
#                                FIFO inside TL_RIG_DIR that gets "ok" or
#                                "error <reason>" once the request is done
# (start and restart answer once pcscd is ready). Tests call
# tl::e2e::StopRigPcscd(), StartRigPcscd() and RestartRigPcscd()
# (tl/e2e/rig_control.h). A simulated card served by tl::e2e::VpcdBridge
# loses its connection when pcscd stops; Insert() it again after a start.
#
# --usb-driver LIBPATH adds a second reader.conf entry, "Tolvane USB", whose
# LIBPATH is a USB reader driver bundle's Contents/Linux/lib<name>.so (outside
# the emptied driver folder). Its transport is the simulated one: pcscd and
# the command get
#   TL_USBREADER_SIM             the socket where the simulated CCID reader
#                                (tl::sim::CcidServer) is to listen
#   TL_RIG_USB_READER            that reader's friendly name
# pcscd opens the reader when it starts, so a test starts its CcidServer and
# then restarts pcscd (with --restartable).
#
# --cached also starts the installed cache daemon, $TOLVANE_ROOT/bin/tlcached
# (/usr/local/Tolvane/bin/tlcached without TOLVANE_ROOT), as
# "tlcached -NoDaemon" once pcscd is ready, on folders of the rig's own that
# the command gets as well:
#   TOLVANE_RUN_DIR              the daemon's run folder (its socket)
#   TOLVANE_NAMED_DIR            the named-object key files
# so that programs of the layer run in the rig reach it (as any user: the
# rig's folder is then 0711, the named folder 1777), and a PIN prompt
# reaches their terminal. Its output is prefixed "[tlcached]"; it is stopped
# when the command ends.
#
# TL_RIG_PCSCD_DEBUG=1 runs pcscd with -d -a (debug and APDU logs).
# A command asked to list its tests (--gtest_list_tests) runs directly.
set -u

prefix() { sed -u "s/^/[$1] /"; }
say() { echo "[rig] $*" >&2; }

reader="Tolvane Sim"
restartable=0
usb_driver=""
cached=0
rig_args=()  # the options again, for the rig's second run inside the namespace
while [ $# -gt 0 ]; do
  case "$1" in
    --reader) reader="$2"; rig_args+=("$1" "$2"); shift 2 ;;
    --restartable) restartable=1; rig_args+=("$1"); shift ;;
    --usb-driver) usb_driver="$2"; rig_args+=("$1" "$2"); shift 2 ;;
    --cached) cached=1; rig_args+=("$1"); shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { say "usage: pcscd-rig.sh [--reader NAME] [--restartable] [--usb-driver LIBPATH] [--cached] [--] command [args...]"; exit 2; }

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
  command_pid_file="$dir/command.pid"

  # Starts pcscd on the rig's reader.conf; ready once the socket exists and
  # vpcd listens on its port.
  start_pcscd() {
    # A driver of ours built with the sanitizers needs their runtime loaded
    # first in pcscd; pcscd's own allocations are not checked for leaks.
    local preload=()
    if [ -n "$usb_driver" ]; then
      local runtime
      runtime=$(ldd "$usb_driver" 2>/dev/null | awk '/libclang_rt\.asan/ {print $3; exit}')
      [ -n "$runtime" ] && preload=(LD_PRELOAD="$runtime" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
    fi
    # LISTEN_FDS would make pcscd take a socket handed over by systemd.
    env -u LISTEN_FDS -u LISTEN_PID "${preload[@]}" "$pcscd_bin" -f ${TL_RIG_PCSCD_DEBUG:+-d -a} \
      -c "$dir/reader.conf.d" > >(prefix pcscd) 2>&1 &
    pcscd_pid=$!
    for _ in $(seq 1 200); do
      # The port must be held by this pcscd, not by another rig's.
      if [ -S /run/pcscd/pcscd.comm ] &&
         ss -Htlnp "sport = :$TL_VPCD_PORT" | grep -q "pid=$pcscd_pid,"; then
        return 0
      fi
      kill -0 "$pcscd_pid" 2>/dev/null || break
      sleep 0.05
    done
    say "pcscd did not get ready (socket or vpcd port $TL_VPCD_PORT)"
    return 1
  }

  # True while the process runs (a child that exited stays a zombie until
  # waited for, and kill -0 still finds it).
  running() {
    local state
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
  }

  # Stops a child of the rig (TERM, then KILL after 5 s) and waits for it.
  #   stop_child PID NAME
  stop_child() {
    kill -TERM "$1" 2>/dev/null
    for _ in $(seq 1 100); do
      running "$1" || break
      sleep 0.05
    done
    if running "$1"; then say "$2 did not stop, killing it"; kill -KILL "$1"; fi
    wait "$1" 2>/dev/null
  }

  stop_pcscd() {
    [ -n "$pcscd_pid" ] || return 0
    stop_child "$pcscd_pid" pcscd
    pcscd_pid=""
    # A killed pcscd leaves these behind; the next one must not meet them.
    rm -f /run/pcscd/pcscd.comm /run/pcscd/pcscd.pid
  }

  # The installed cache daemon on the rig's folders; ready once its socket
  # exists.
  cached_pid=""
  start_cached() {
    local program="${TOLVANE_ROOT:-/usr/local/Tolvane}/bin/tlcached"
    [ -x "$program" ] || { say "no cache daemon at $program (install the build, or set TOLVANE_ROOT)"; return 1; }
    export TOLVANE_RUN_DIR="$dir/cached" TOLVANE_NAMED_DIR="$dir/named"
    # Open to every user, as the installed run folder and /var/tmp are: the
    # rig's folder passed through (not listed), the named folder shared and
    # sticky.
    chmod 0711 "$dir" || return 1
    mkdir -p "$TOLVANE_NAMED_DIR" && chmod 1777 "$TOLVANE_NAMED_DIR" || return 1
    # A session of its own, as under systemd: the prompt programs it starts
    # must not have the command's terminal as theirs, or they would be
    # stopped there as a background job.
    setsid "$program" -NoDaemon </dev/null > >(prefix tlcached) 2>&1 &
    cached_pid=$!
    for _ in $(seq 1 200); do
      [ -S "$TOLVANE_RUN_DIR/TLCache.sock" ] && return 0
      running "$cached_pid" || break
      sleep 0.05
    done
    say "tlcached did not get ready ($TOLVANE_RUN_DIR/TLCache.sock)"
    return 1
  }

  stop_cached() {
    [ -n "$cached_pid" ] || return 0
    stop_child "$cached_pid" tlcached
    cached_pid=""
  }

  cleanup() {
    if [ -s "$command_pid_file" ]; then
      kill -TERM "$(cat "$command_pid_file")" 2>/dev/null
    fi
    stop_cached
    stop_pcscd
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM

  start_pcscd || exit 1
  if [ "$cached" = 1 ]; then start_cached || exit 1; fi
  unset TL_RIG_INNER
  if [ "$restartable" != 1 ]; then
    "$@"
    exit $?
  fi

  # The command runs in the background (its standard input kept) and reports
  # its end on the control FIFO, so that one loop serves both.
  control="$dir/control"
  mkfifo -m 0600 "$control" || exit 1
  exec 3<>"$control"
  exec 4<&0
  export TL_RIG_CONTROL="$control"
  ( "$@" <&4 4<&- 3>&- &
    echo $! > "$command_pid_file"
    wait $!
    echo "exit $?" >&3 ) &

  answer() {  # answer REPLY TEXT: opened read-write, so a gone client never blocks the rig
    { exec 5<>"$1" && echo "$2" >&5; exec 5>&-; } 2>/dev/null
  }
  status=1
  while read -r -u 3 verb reply; do
    if [ "$verb" = exit ]; then
      status=$reply
      rm -f "$command_pid_file"
      break
    fi
    case "$reply" in
      "$dir"/*) [ -p "$reply" ] || continue ;;
      *) continue ;;
    esac
    case "$verb" in
      stop) stop_pcscd; answer "$reply" ok ;;
      start|restart)
        [ "$verb" = restart ] && stop_pcscd
        if [ -n "$pcscd_pid" ] || start_pcscd; then answer "$reply" ok
        else answer "$reply" "error pcscd did not start"; fi ;;
      *) answer "$reply" "error unknown request" ;;
    esac
  done
  exit "$status"
fi

# --- outside: checks, private folder, reader.conf, namespace ---------------
if [ "$(id -u)" != 0 ]; then say "needs root (mount namespace)"; exit 77; fi
if [ ! -x "$pcscd_bin" ] || [ ! -f "$driver" ]; then say "pcscd or the vpcd driver is missing"; exit 77; fi
if ! unshare -m true 2>/dev/null; then say "unshare -m is not allowed here"; exit 77; fi

dir=$(mktemp -d /tmp/tlrig.XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# A free port pair (vpcd may open one port per slot), below the kernel's
# ephemeral range: an outgoing connection's local port (another rig's
# bridge) cannot take it between this check and pcscd's bind. Any socket on
# the port counts, not only listening ones. Pairs start on even ports, and
# this script holds a lock on its pair (descriptor 9, not handed down) until
# the rig ends: two rigs starting at once never take one pair, nor does a rig
# take the pair of another whose pcscd is stopped to restart.
ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null)
span=$(( (${ephemeral:-32768} - 20002) / 2 ))
[ "$span" -ge 1000 ] || span=20000
locks="${TMPDIR:-/tmp}/tlrig-ports"
mkdir -p "$locks" || exit 1
port=""
for _ in $(seq 1 50); do
  p=$(( 20000 + 2 * ((RANDOM * 32768 + RANDOM) % span) ))
  exec 9>"$locks/$p" || continue
  if flock -n 9 && [ -z "$(ss -Htan "( sport = :$p or sport = :$((p + 1)) )")" ]; then port=$p; break; fi
  exec 9>&-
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
usb_env=()
if [ -n "$usb_driver" ]; then
  [ -f "$usb_driver" ] || { say "no USB reader driver at $usb_driver"; exit 1; }
  cat > "$dir/reader.conf.d/usb" <<CONF
FRIENDLYNAME "Tolvane USB"
DEVICENAME   usb:simulated
LIBPATH      $usb_driver
CHANNELID    0
CONF
  usb_env=(TL_USBREADER_SIM="$dir/ccid.sock" TL_RIG_USB_READER="Tolvane USB")
  say "USB reader driver $usb_driver, simulated reader at $dir/ccid.sock"
fi

say "pcscd with vpcd reader \"$reader\" on port $port"
env "${usb_env[@]}" TL_RIG_INNER=1 TL_RIG_DIR="$dir" TL_VPCD_HOST=127.0.0.1 TL_VPCD_PORT=$port \
  TL_RIG_READER="$reader" unshare -m --propagation private "$0" "${rig_args[@]}" -- "$@" 9>&-
status=$?
exit $status
