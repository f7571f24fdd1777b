#!/bin/sh
# Runs a program in private mount, network and host-name namespaces (start it
# under `unshare -m -n -u`): the host name maps to the given loopback
# addresses through a private /etc/hosts, and a private settings directory is
# mounted over the programs' fixed settings directory. Nothing outside the
# namespaces changes.
#
# Usage: in-address-namespace.sh SETTINGS-DIR SYSTEM-DIR PROGRAM [ADDRESS...]
set -eu
SETTINGS=$1 SYSTEM=$2 PROGRAM=$3
shift 3

HOSTS="$SETTINGS/hosts"
printf '127.0.0.1 localhost\n' > "$HOSTS"
for address in "$@"; do
  printf '%s velmora-start-test\n' "$address" >> "$HOSTS"
done
mount --bind "$HOSTS" /etc/hosts
mount --bind "$SETTINGS" "$SYSTEM"
hostname velmora-start-test
ip link set lo up 2>/dev/null || true
exec "$PROGRAM"
