#!/usr/bin/env bash
# The manual pages say what the programs' --help says: every option and
# command that qm4170 --help, each qm4170 COMMAND --help and qm4170-sim --help
# name stands in the page as man shows it, and man finds no fault in it; the
# commands of each program's "Examples:" stand under EXAMPLES as they are typed.
#
#   man_pages_test.sh PAGES_DIR QM4170 QM4170_SIM
set -euo pipefail
usage="usage: man_pages_test.sh PAGES_DIR QM4170 QM4170_SIM"
pages=${1:?$usage}
tool=${2:?$usage}
sim=${3:?$usage}
if ! command -v man > /dev/null; then
  echo "manual page test skipped: man is not installed"
  exit 77
fi
failures=0
# words HELP_TEXT: the options it names and the commands of its "Commands:" section.
words() {
  grep -oE '(^|[[:space:][])--?[A-Za-z][A-Za-z0-9-]*' <<< "$1" | tr -d ' [' | sort -u
  sed -n '/^Commands:$/,/^$/s/^  \([a-z]*\) .*/\1/p' <<< "$1"
}
check() {
  local page=$1 help=$2 shown word
  shown=$(MANWIDTH=200 man --warnings -l "$pages/$page.1.gz" 2>&1 | sed "s/.\x08//g") || { echo "FAIL man $page"; failures=$((failures + 1)); }
  if grep -q "warning" <<< "$shown"; then echo "FAIL man warns about $page"; failures=$((failures + 1)); fi
  for word in $(words "$help"); do
    grep -qwF -- "$word" <<< "$shown" || { echo "FAIL $page(1) does not name $word"; failures=$((failures + 1)); }
  done
  check_examples "$page" "$shown" "$help"
}
# check_examples PAGE SHOWN HELP: HELP has examples, each of its commands
# (indented under "Examples:") a line of its own in SHOWN's EXAMPLES.
check_examples() {
  local page=$1 examples commands line
  examples=$(sed -n '/^EXAMPLES$/,/^[A-Z]/s/^ *//p' <<< "$2")
  commands=$(sed -n '/^Examples:$/,/^[^ ]/s/^    //p' <<< "$3")
  if [ -z "$commands" ]; then echo "FAIL $page: its --help has no examples"; failures=$((failures + 1)); fi
  while IFS= read -r line; do
    [ -z "$line" ] || grep -qxF -- "$line" <<< "$examples" ||
      { echo "FAIL $page(1) has not under EXAMPLES: $line"; failures=$((failures + 1)); }
  done <<< "$commands"
}
help=$("$tool" --help)
all=$help
for command in $(sed -n '/^Commands:$/,/^$/s/^  \([a-z]*\) .*/\1/p' <<< "$help"); do
  all+=$'\n'$("$tool" "$command" --help)
done
check qm4170 "$all"
check qm4170-sim "$("$sim" --help)"
if [ "$failures" -gt 0 ]; then echo "$failures failed"; exit 1; fi
echo "ok   qm4170(1) and qm4170-sim(1) name every option, command and example of the programs' --help"
