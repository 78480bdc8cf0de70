#!/usr/bin/env bash
# The README's quick start, run as a newcomer runs it: the code block after
# the "quick start" marker, in a scratch directory whose build/default,
# examples and include lead to this build and this source tree.
#
#   readme_quick_start.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
usage="usage: readme_quick_start.sh SOURCE_DIR BUILD_DIR"
source=$(realpath "${1:?$usage}")
build=$(realpath "${2:?$usage}")
work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill -- -"$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

awk '/<!-- quick start/ { marked = 1; next }
     marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source/README.md" > "$work/quick-start.sh"
[ -s "$work/quick-start.sh" ] || { echo "FAIL README.md has no code block after a quick start marker"; exit 1; }

mkdir "$work/build"
ln -s "$build" "$work/build/default"
ln -s "$source/examples" "$work/examples"
ln -s "$source/include" "$work/include"
cd "$work"
# In a process group of its own, so that a simulator left behind by a failing
# step is stopped with it.
setsid bash -e quick-start.sh > out 2>&1 &
pid=$!
status=0
wait "$pid" || status=$?
cat out
[ "$status" = 0 ] || { echo "FAIL the quick start exited with status $status"; exit 1; }

fail() { echo "FAIL $1"; exit 1; }
[ "$(head -n 1 readings.csv)" = "time,elapsed,address,index,value,unit,comparator,status,status_name" ] || fail "readings.csv has the header"
[ "$(grep -c ',0:0,[1-5],.*,0,qm4170_SUCCESS$' readings.csv)" = 5 ] || fail "readings.csv holds five good readings of 0:0"
grep -q '^BOGUS:CMD: execution error -113,"Undefined header"' out || fail "the shell shows the instrument's error"
grep -q "^QM,QM4170,SIM-G0-U0,1.0 Measurement(value=" out || fail "Python prints the identification and a reading"
grep -q "^close the instrument .* -> 0$" out || fail "the C program runs to its end"
echo "ok   the README's quick start"
