#!/usr/bin/env bash
# Builds the 32-bit Windows DLL and its test programs (the windows preset),
# checks the DLL's exports, imports and resources, and runs every test program
# under Wine while qm4170-sim serves COM1, and two more behind ser2net on the
# loopback, one reached raw and one with RFC 2217, whose ports the programs
# find in $QM4170_NET_PORTS ("RAW RFC2217").
#
#   run-wine-tests.sh QM4170_SIM [WINDOWS_BUILD_DIR]
#
# WINDOWS_BUILD_DIR defaults to build/windows of the source tree; the Wine
# prefix lives in it (set up once: COM1 is mapped in its registry to the fixed
# path WINDOWS_BUILD_DIR/wine-com1, which the simulator links to its
# pseudo-terminal on each run). A program passes when it exits 0 having printed
# "N passed, 0 failed". Where a tool is missing the test is skipped (exit 77),
# or fails when CI is set.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
sim=${1:?usage: run-wine-tests.sh QM4170_SIM [WINDOWS_BUILD_DIR]}
build=${2:-$source_dir/build/windows}

failures=0
ok() { echo "ok   $1"; }
not_ok() { echo "FAIL $1"; failures=$((failures + 1)); }
# A missing tool skips the rest, unless CI is set or a check has failed already.
unavailable() {
  if [ "$failures" -ne 0 ]; then
    echo "Windows tests failed: $failures failures, and then $1"
    exit 1
  elif [ -n "${CI:-}" ]; then
    echo "Windows tests failed: $1 (CI is set, so nothing may be missing)"
    exit 1
  fi
  echo "Windows tests skipped: $1"
  exit 77
}

missing=()
for tool in i686-w64-mingw32-gcc i686-w64-mingw32-g++ i686-w64-mingw32-windres i686-w64-mingw32-dlltool \
            i686-w64-mingw32-objdump wine wineserver; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || unavailable "${missing[*]} not installed (sudo bash .ci/install-deps installs them)"

mkdir -p "$build"
build=$(cd "$build" && pwd)
# One run at a time per Windows build: the build tree, the prefix and COM1 are shared.
if command -v flock > /dev/null; then
  exec 9> "$build/.wine-tests.lock"
  flock 9
fi

work=$(mktemp -d)
sim_pid=
helpers=()
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # wineserver holds the pseudo-terminal: it must be gone before the simulator
  # closes the master side.
  if [ -d "$WINEPREFIX" ]; then timeout 20 wineserver -w || wineserver -k || true; fi
  for pid in "${helpers[@]}" $sim_pid; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The build.
if ! cmake -S "$source_dir" --preset windows -B "$build" > "$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "Windows tests failed: configuring the windows preset"
  exit 1
fi
if ! cmake --build "$build" --parallel 8 > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "Windows tests failed: building the windows preset"
  exit 1
fi
dll=$(sed -n 's/^dll=//p' "$build/wine-tests.txt")
mapfile -t programs < <(sed -n 's/^program=//p' "$build/wine-tests.txt")
ok "built $dll and ${#programs[@]} test programs"

# The DLL: exactly the header's functions, under their plain names; only
# system DLLs imported; the type library as resource TYPELIB 1, language 0x409.
i686-w64-mingw32-objdump -p "$dll" > "$work/dll.txt"
declared=$(python3 "$source_dir/tools/api_header.py" names "$source_dir/include/qm4170.h" | sort)
exported=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/dll.txt" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
if [ "$exported" = "$declared" ]; then
  ok "qm4170.dll exports the $(echo "$declared" | wc -l) functions of qm4170.h under their own names"
else
  not_ok "qm4170.dll exports other names than qm4170.h declares:"
  diff <(echo "$declared") <(echo "$exported") | sed 's/^/       /' || true
fi
imports=$(sed -n 's/^\s*DLL Name: //p' "$work/dll.txt" | sort -u | tr '\n' ' ')
foreign=$(echo "$imports" | tr ' ' '\n' | grep -v -i -E '^$|^(kernel32|msvcrt|ntdll|user32|advapi32|ws2_32|ucrtbase)\.dll$|^api-ms-win-' || true)
if [ -z "$foreign" ]; then
  ok "qm4170.dll imports only system DLLs: $imports"
else
  not_ok "qm4170.dll imports DLLs that are not part of Windows: $foreign"
fi
typelib=$build/resources/qm4170.tlb
if [ -f "$typelib" ]; then
  resources=$(sed -n '/The .rsrc Resource Directory section/,/^$/p' "$work/dll.txt")
  size=$(printf '0x%06x' "$(stat -c %s "$typelib")")
  if grep -q 'name: .*: TYPELIB,' <<< "$resources" && grep -q 'Entry: ID: 0x000001,' <<< "$resources" &&
     grep -q 'Entry: ID: 0x000409,' <<< "$resources" && grep -q "Size: $size," <<< "$resources"; then
    ok "qm4170.dll carries qm4170.tlb as resource TYPELIB 1, language 0x409"
  else
    not_ok "qm4170.dll does not carry qm4170.tlb ($size bytes) as resource TYPELIB 1, language 0x409:"
    sed 's/^/       /' <<< "$resources"
  fi
fi

# The Wine prefix, once: COM1 is the fixed link.
link=$build/wine-com1
if [ "$(cat "$WINEPREFIX/.qm4170-com1" 2> /dev/null)" != "$link" ]; then
  echo "Setting up the Wine prefix $WINEPREFIX"
  if ! { wineboot -i && wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$link" /f && wineserver -w; } \
      > "$work/prefix.log" 2>&1; then
    cat "$work/prefix.log"
    echo "Windows tests failed: setting up the Wine prefix"
    exit 1
  fi
  echo "$link" > "$WINEPREFIX/.qm4170-com1"
fi

# A 32-bit program under Wine prints nothing when 32-bit Wine (wine32) is missing.
printf '#include <stdio.h>\nint main(void) { puts("32-bit programs run"); return 0; }\n' > "$work/probe.c"
i686-w64-mingw32-gcc -o "$work/probe.exe" "$work/probe.c"
# (Into a file: the wineserver that wine starts keeps a pipe open after wine has exited.)
timeout 60 wine "$work/probe.exe" > "$work/probe.out" 2> /dev/null || true
if [ "$(tr -d '\r' < "$work/probe.out")" != "32-bit programs run" ]; then
  unavailable "32-bit Wine (wine32:i386) cannot run 32-bit programs"
fi

# The simulator links COM1's path to its pseudo-terminal, and prints it when it serves.
"$sim" --link "$link" --instruments 0:3 --level 7.5 --pace > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
  [ "$(head -n 1 "$work/sim.out")" = "$link" ] && break
  kill -0 "$sim_pid" 2> /dev/null || break
  sleep 0.1
done
if [ "$(head -n 1 "$work/sim.out")" != "$link" ]; then
  cat "$work/sim.err"
  echo "Windows tests failed: qm4170-sim did not start"
  exit 1
fi

# Runs the command after NAME in the background, its output in $work/NAME.out
# and .err, and waits up to 10 s for its first line; returns non-zero (its
# exit status where it has one) when it ends or stays silent.
started() {
  local name=$1
  shift
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  helpers+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && return 0
    if ! kill -0 "${helpers[-1]}" 2> /dev/null; then
      local status=0
      wait "${helpers[-1]}" || status=$?
      return $((status == 0 ? 1 : status))
    fi
    sleep 0.1
  done
  return 1
}

# Two buses behind ser2net on the loopback, one reached raw and one with
# RFC 2217: each its own simulator, since ser2net lets one client at a time
# (and for a moment after it leaves) have a device.
for bus in raw-bus rfc2217-bus; do
  status=0
  started "$bus-sim" "$sim" --link "$work/$bus" --instruments 0:3 --level 7.5 &&
    started "$bus-ser2net" python3 "$source_dir/tests/support/ser2net.py" "$work/$bus" || status=$?
  [ "$status" -eq 3 ] && unavailable "ser2net not installed (sudo bash .ci/install-deps installs it)"
  if [ "$status" -ne 0 ]; then
    cat "$work/$bus"-*.err
    echo "Windows tests failed: qm4170-sim or ser2net did not start for $bus"
    exit 1
  fi
done
read -r raw_port _ < "$work/raw-bus-ser2net.out"
read -r _ rfc2217_port < "$work/rfc2217-bus-ser2net.out"
export QM4170_NET_PORTS="$raw_port $rfc2217_port"

for program in "${programs[@]}"; do
  name=$(basename "$program")
  status=0
  (cd "$(dirname "$program")" && timeout 120 wine "$name") > "$work/out" 2> "$work/err" || status=$?
  tr -d '\r' < "$work/out" > "$work/out.txt"
  echo "--- $name"
  sed 's/^/    /' "$work/out.txt"
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/out.txt" | tail -n 1 || true)
  if [ "$status" -eq 0 ] && [[ $summary =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]]; then
    ok "$name: $summary"
  else
    sed 's/^/    stderr: /' "$work/err"
    not_ok "$name: exit status $status, ${summary:-no line \"N passed, N failed\"}"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "Windows tests failed: $failures failures"
  exit 1
fi
echo "Windows tests passed"
