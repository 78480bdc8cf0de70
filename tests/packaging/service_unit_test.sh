#!/usr/bin/env bash
# qm4170d.service as systemd reads it: the unit that cmake --install puts
# into a staging prefix names the program and the configuration installed
# there, the configuration holds, and systemd-analyze verify finds nothing to
# say about the unit. Skipped where systemd-analyze is not installed.
#
#   service_unit_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: service_unit_test.sh BUILD_DIR}
if ! command -v systemd-analyze > /dev/null; then
  echo "unit test skipped: systemd-analyze is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { [ -s "$work/log" ] && cat "$work/log"; echo "FAIL $1"; exit 1; }

stage=$work/stage
cmake --install "$build" --prefix "$stage" > "$work/log" 2>&1 || fail "cmake --install --prefix $stage"
unit=$stage/lib/systemd/system/qm4170d.service
config=$stage/etc/qm4170/qm4170d.toml
grep -qxF "ExecStart=$stage/sbin/qm4170d --config $config" "$unit" > "$work/log" 2>&1 ||
  fail "the unit starts $stage/sbin/qm4170d on $config"
"$stage/sbin/qm4170d" --check-config "$config" > "$work/log" 2>&1 || fail "qm4170d --check-config $config"
[ -f "$stage/lib/sysusers.d/qm4170d.conf" ] || fail "the sysusers.d file is installed"
echo "ok   the unit, its configuration and its sysusers.d file in $stage"
# It warns of a key that it does not know, or a value that it cannot take,
# and goes on: any word of it is a fault.
systemd-analyze verify "$unit" > "$work/log" 2>&1 && [ ! -s "$work/log" ] ||
  fail "systemd-analyze verify qm4170d.service says nothing"
echo "ok   systemd-analyze verify qm4170d.service says nothing"
