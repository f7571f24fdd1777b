#!/bin/sh
# Verifies the example systemd units of velmora-sync with systemd-analyze.
# The units name the installed program; copies of them name the built one,
# which verify requires to exist.
#
# Usage: verify-units.sh PROGRAM UNITS-DIR     (exit 77: skipped)
set -eu
PROGRAM=$1 UNITS=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed"
  exit 77
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for unit in "$UNITS"/*.service "$UNITS"/*.timer; do
  sed "s#^ExecStart=/usr/bin/velmora-sync #ExecStart=$PROGRAM #" "$unit" > "$WORK/$(basename "$unit")"
done
grep -q "^ExecStart=$PROGRAM " "$WORK"/velmora-sync-directory.service
grep -q "^ExecStart=$PROGRAM " "$WORK"/velmora-sync-workbook.service
grep -q "^LoadCredential=velmora-ldap-password:/etc/credstore/" "$WORK"/velmora-sync-directory.service
# The package's user runs them; state and reports stay in /var/lib/velmora.
for unit in "$WORK"/*.service; do
  grep -qx "User=velmora" "$unit"
  grep -qx "StateDirectory=velmora" "$unit"
  grep -q -- "--report /var/lib/velmora/" "$unit"
  # Monitoring reads the metrics where Debian's node exporter looks.
  grep -q -- "--metrics-directory /var/lib/prometheus/node-exporter" "$unit"
  grep -qx "ReadWritePaths=-/var/lib/prometheus/node-exporter" "$unit"
  if grep -q "useradd" "$unit"; then echo "$unit still asks for useradd"; exit 1; fi
done
# One source per user database: the two examples name different ones.
directory_db=$(sed -n 's/.*--database \([^ ]*\).*/\1/p' "$WORK"/velmora-sync-directory.service)
workbook_db=$(sed -n 's/.*--database \([^ ]*\).*/\1/p' "$WORK"/velmora-sync-workbook.service)
[ -n "$directory_db" ] && [ "$directory_db" != "$workbook_db" ]
systemd-analyze verify --man=no "$WORK"/*.service "$WORK"/*.timer
echo "verified: $(ls "$WORK" | tr '\n' ' ')"
