#!/bin/bash
# The rig's --cached folders serve every local user as the installed ones
# do: another uid (nobody) inside the rig connects to tlcached's socket and
# makes a named object (with the system's python3, not one of root's own).
#   rig_cached_test.sh RIG TLCACHED
set -u
rig="$1"
tlcached="$2"
root=$(mktemp -d /tmp/tlrigc.XXXXXX) || exit 1
trap 'rm -rf "$root"' EXIT
chmod 0755 "$root" && mkdir -m 0755 "$root/bin" && ln -s "$tlcached" "$root/bin/tlcached" || exit 1
TOLVANE_ROOT="$root" "$rig" --cached setpriv --reuid=65534 --regid=65534 --clear-groups -- env PATH=/usr/bin:/bin python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(os.path.join(os.environ["TOLVANE_RUN_DIR"], "TLCache.sock"))
except OSError as e:
    sys.exit("FAIL: tlcached not reachable: %s" % e)
try:
    fd = os.open(os.path.join(os.environ["TOLVANE_NAMED_DIR"], "probe.%d" % os.getuid()),
                 os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
except OSError as e:
    sys.exit("FAIL: no named object: %s" % e)
print("PASS")
'
