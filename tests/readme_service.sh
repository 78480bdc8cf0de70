#!/usr/bin/env bash
# The README's service section, run as a newcomer runs it: its first code
# block (a simulator and qm4170d on the sample configuration, ended with
# Ctrl-C), then the block with a broker (mosquitto, the service with the
# sample's broker sink, mosquitto_sub), in a scratch directory whose
# build/default and service lead to this build and this source tree. The
# sample's ports are its own (the panel's 4170, the broker's 1883): a port
# that is taken skips the test outside CI.
#
#   readme_service.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
usage="usage: readme_service.sh SOURCE_DIR BUILD_DIR"
source=$(realpath "${1:?$usage}")
build=$(realpath "${2:?$usage}")
work=$(mktemp -d)
groups=()
broker=
# A broker that `mosquitto -d` made is no child of ours: found by its port.
listener_pid() {
  local inode fd
  inode=$(awk -v port="$(printf ':%04X' "$1")" '$2 ~ port"$" && $4 == "0A" { print $10; exit }' /proc/net/tcp)
  [ -n "$inode" ] || return 0
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2> /dev/null)" = "socket:[$inode]" ] && { fd=${fd#/proc/}; echo "${fd%%/*}"; return 0; }
  done
}
cleanup() {
  for group in "${groups[@]}"; do kill -- -"$group" 2> /dev/null || true; done
  [ -z "$broker" ] || kill "$broker" 2> /dev/null || true
  # The services stop within their 2 s before the directory goes.
  for _ in $(seq 50); do
    alive=0
    for group in "${groups[@]}"; do kill -0 -- -"$group" 2> /dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT
skip() {
  echo "SKIP $1"
  [ -z "${CI:-}" ] || { echo "FAIL CI runs every test"; exit 1; }
  exit 77
}
fail() {
  echo "FAIL $1"
  for log in "$work"/*.out; do echo "--- $log"; cat "$log"; done
  exit 1
}
command -v mosquitto > /dev/null || [ -x /usr/sbin/mosquitto ] || skip "no mosquitto (sudo bash .ci/install-deps installs it)"
for port in 4170 1883; do [ -z "$(listener_pid "$port")" ] || skip "port $port is taken"; done

# The code blocks of the section, one file each: service-1.sh, service-2.sh.
awk '/^## The acquisition service/ { inside_section = 1; next }
     inside_section && /^## / { exit }
     inside_section && /^```sh$/ { block++; inside = 1; next }
     inside && /^```$/ { inside = 0; next }
     inside { print > ("'"$work"'/service-" block ".sh") }' "$source/README.md"
[ -s "$work/service-1.sh" ] && [ -s "$work/service-2.sh" ] || fail "README.md's service section has its two code blocks"

mkdir "$work/build"
ln -s "$build" "$work/build/default"
ln -s "$source/service" "$work/service"
cd "$work"
export PATH="$PATH:/usr/sbin"

wait_for() {  # WHAT SECONDS TEST...
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do [ "$SECONDS" -lt "$deadline" ] || fail "waited for $what"; sleep 0.2; done
}
lines_in() { [ -f "$1" ] && [ "$(wc -l < "$1")" -ge "$2" ]; }

# The first block: the service on the simulator, until Ctrl-C.
setsid bash -e service-1.sh > service-1.out 2>&1 &
groups+=($!)
wait_for "readings of the three instruments in readings.jsonl" 30 lines_in readings.jsonl 6
service=$(pgrep -f -P "${groups[0]}" 'qm4170d --config service/qm4170d.toml')
kill -INT "$service"
wait "${groups[0]}" || fail "the first block ends with status 0 on Ctrl-C"
for instrument in tank-level press-force oven-temp; do
  grep -q "\"instrument\":\"$instrument\"" readings.jsonl || fail "readings.jsonl holds $instrument's readings"
done
[ "$(head -n 1 readings.csv)" = "seq,time,site,bus,instrument,quantity,value,unit,comparator,status,status_text" ] ||
  fail "readings.csv has its header"
[ -s qm4170d.db ] || fail "the store is there"

# The second block: the broker, the service with the broker sink, a subscriber.
setsid bash -e service-2.sh > service-2.out 2>&1 &
groups+=($!)
broker_up() { broker=$(listener_pid 1883); [ -n "$broker" ]; }
wait_for "the broker" 10 broker_up
has_reading() { grep -q '^qm4170/sim-plant/line1/tank-level/value {"seq":' service-2.out; }
wait_for "a reading at the subscriber" 30 has_reading
grep -q '^qm4170/sim-plant/status online$' service-2.out || fail "the gateway's status is online"
grep -q '^qm4170/sim-plant/line1/tank-level/availability online$' service-2.out || fail "tank-level is online"
echo "ok   the README's service section"
