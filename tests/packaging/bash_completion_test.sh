#!/usr/bin/env bash
# qm4170's bash completion as bash runs it: for each line typed, the words it
# offers (all of them, or some that must be among them, and some that must not).
#
#   bash_completion_test.sh COMPLETION_FILE
set -uo pipefail
# shellcheck source=/dev/null
source "${1:?usage: bash_completion_test.sh COMPLETION_FILE}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/com1" "$work/com2"
failures=0

# offered LINE: the words offered at the end of LINE, sorted, on one line.
offered() {
  COMP_LINE=$1 COMP_POINT=${#1}
  COMPREPLY=()
  _qm4170 2> /dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}
check() {
  local line=$1 how=$2 expected=$3 got word
  got=$(offered "$line")
  case $how in
    is) [ "$got" = "$expected" ] || { echo "FAIL \"$line\": offers \"$got\", not \"$expected\""; failures=$((failures + 1)); return; } ;;
    has | lacks)
      for word in $expected; do
        if { [[ " $got " == *" $word "* ]] && [ "$how" = lacks ]; } || { [[ " $got " != *" $word "* ]] && [ "$how" = has ]; }; then
          echo "FAIL \"$line\": offers \"$got\", which $([ "$how" = has ] && echo lacks || echo has) $word"
          failures=$((failures + 1))
          return
        fi
      done ;;
  esac
  echo "ok   \"$line\": $got"
}

check "qm4170 " has "ports scan idn measure logger calibrate demo help"
check "qm4170 " lacks "--format"
check "qm4170 -" has "--format --port --device -h"
check "qm4170 --fo" is "--format"
check "qm4170 --format " is "csv json table"
check "qm4170 --block-check " is "0 1"
check "qm4170 --rs485 rts:" is "high low"
check "qm4170 --device tc" is "tcp://"
check "qm4170 --device r" is "rfc2217://"
check "qm4170 --device tcp://host:" is ""
check "qm4170 --device $work/co" is "$work/com1 $work/com2"
check "qm4170 --port 2 --format csv me" is "measure memory"
check "qm4170 --address 0:3 lo" is "logger"
check "qm4170 help me" is "measure memory"
check "qm4170 logger " is "clear dump select set state"
check "qm4170 logger state " lacks "select"
check "qm4170 measure --" has "--interval --format --address"
check "qm4170 calibrate " is "accept input measure output read state unit"
check "qm4170 set ra" is "range="
check "qm4170 set range=1 input-f" is "input-filter="
check "qm4170 show Com" is "Comparator"
check "qm4170 --address " is ""

if [ "$failures" -gt 0 ]; then echo "$failures failed"; exit 1; fi
echo "qm4170's bash completion offers what was typed for"
