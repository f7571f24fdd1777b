#!/bin/sh
# Runs a test (as root) in a network and mount namespace of its own: a
# loopback interface with the domain controller's address 127.0.0.42, and
# /etc/hosts naming it dc1.velmora.test (Kerberos needs the host name). The
# machine's own network and files are left as they are.
set -eu
exec unshare --net --mount --propagation private -- sh -c '
  ip link set lo up
  ip addr add 127.0.0.42/8 dev lo
  hosts=$(mktemp)
  { cat /etc/hosts; echo "127.0.0.42 dc1.velmora.test dc1"; } > "$hosts"
  mount --bind "$hosts" /etc/hosts
  rm -f "$hosts"  # the mount keeps it for as long as the namespace lives
  exec "$@"' sh "$@"
