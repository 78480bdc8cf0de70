#!/usr/bin/env bash
# The installed qm4170 as another project sees it: the program of this
# directory built with find_package (CMakeLists.txt) and with pkg-config
# (Makefile) from a copy outside the source tree, each run against the
# installed qm4170-sim; the installed tool runs without LD_LIBRARY_PATH, and
# its demo finds the simulator beside it; the installed Python binding
# (open_instrument.py, with $PYTHON in stage mode) opens an instrument.
#
#   run-consumer-tests.sh stage BUILD_DIR VERSION
#       installs BUILD_DIR into BUILD_DIR/stage (cmake --install --prefix)
#   run-consumer-tests.sh package BUILD_DIR VERSION
#       builds the Debian package of BUILD_DIR (cpack -G DEB), installs it with
#       dpkg -i, uses it from /usr and removes it with dpkg -r. It replaces an
#       installed qm4170 package, so it runs only where CI is set, as root;
#       elsewhere it is skipped (exit 77). One run at a time per machine.
#
# CC, CFLAGS and LDFLAGS are the compiler and flags of BUILD_DIR's build: the
# library of a sanitizer build needs the sanitizers in its programs too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: run-consumer-tests.sh stage|package BUILD_DIR VERSION"
mode=${1:?$usage}
build=$(cd "${2:?$usage}" && pwd)
version=${3:?$usage}
case $mode in
  stage) ;;
  package)
    if [ -z "${CI:-}" ]; then
      echo "Debian package test skipped: it installs the package into /usr, so it runs only where CI is set"
      exit 77
    elif [ "$(id -u)" -ne 0 ]; then
      echo "Debian package test skipped: dpkg -i needs root"
      exit 77
    fi ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

work=$(mktemp -d)
sim=
installed=
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2> /dev/null || true; wait "$sim" 2> /dev/null || true; fi
  if [ -n "$installed" ]; then dpkg -r qm4170 > /dev/null || true; fi
  if [ "$mode" = package ]; then dpkg --purge qm4170 > /dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "ok   $1"; }
fail() {
  [ -s "$work/log" ] && cat "$work/log"
  echo "FAIL $1"
  exit 1
}
# step WHAT COMMAND...: runs the command, its output in $work/log.
step() {
  local what=$1
  shift
  if "$@" > "$work/log" 2>&1; then ok "$what"; else fail "$what"; fi
}
# loaded_library ENVIRONMENT... PROGRAM: the file of libqm4170.so.0 that the
# dynamic linker finds for the program in that environment (env's arguments).
loaded_library() {
  env "${@:1:$#-1}" ldd "${@: -1}" | awk '$1 == "libqm4170.so.0" { print $3 }' | xargs -r realpath
}

if [ "$mode" = stage ]; then
  prefix=$build/stage
  rm -rf "$prefix"
  step "cmake --install $build --prefix $prefix" cmake --install "$build" --prefix "$prefix"
  pc=$(find "$prefix" -name qm4170.pc)
  libdir=$(dirname "$(dirname "$pc")")
  export CMAKE_PREFIX_PATH=$prefix PKG_CONFIG_PATH=$libdir/pkgconfig
  # A program linked with -L alone finds a library outside the system's
  # directories through LD_LIBRARY_PATH.
  pkg_config_run=(LD_LIBRARY_PATH="$libdir")
else
  prefix=/usr
  exec 9> /run/lock/qm4170-debian-package-test.lock
  flock 9
  step "cpack -G DEB" cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package"
  deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
  fields=$(dpkg-deb --field "$deb" Package Version Maintainer Depends)
  echo "$fields" > "$work/log"
  grep -qx "Package: qm4170" <<< "$fields" && grep -qx "Version: $version" <<< "$fields" &&
    grep -q "^Maintainer: ." <<< "$fields" && grep -q "^Depends: .*libc6 (>=" <<< "$fields" ||
    fail "$(basename "$deb"): name, version, maintainer and the dependencies that dpkg-shlibdeps found"
  ok "$(basename "$deb"): $(grep '^Depends' <<< "$fields")"
  installed=yes
  step "dpkg -i $(basename "$deb")" dpkg -i "$deb"
  dpkg -L qm4170 > "$work/files"
  # The service's system user, from its sysusers.d file, and its configuration.
  if grep -qx /usr/sbin/qm4170d "$work/files"; then
    step "postinst made the system user qm4170d" getent passwd qm4170d
    step "qm4170d --check-config /etc/qm4170/qm4170d.toml" /usr/sbin/qm4170d --check-config /etc/qm4170/qm4170d.toml
  fi
  libdir=$(dirname "$(grep '/libqm4170\.so\.0$' "$work/files" | grep -v '/qm4170/libqm4170')")  # not the Python package's link
  unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH
  ldconfig -p | grep qm4170 > "$work/log" || true
  cached=$(sed -n 's/^\tlibqm4170\.so\.0 (.*) => //p' "$work/log")
  [ -n "$cached" ] && [ "$(realpath "$cached")" = "$(realpath "$libdir/libqm4170.so.0")" ] ||
    fail "ldconfig -p lists $libdir/libqm4170.so.0"
  ok "ldconfig -p lists libqm4170.so.0: $cached"
  pkg_config_run=()
fi

# The library: the file of the full version, the link of its SONAME, the link
# that -lqm4170 finds.
library=$libdir/libqm4170.so.$version
soname=libqm4170.so.${version%%.*}
readelf -d "$library" > "$work/log" 2>&1 || fail "$library is a shared library"
grep -q "(SONAME).*\[$soname\]" "$work/log" && [ "$(realpath "$libdir/$soname")" = "$library" ] &&
  [ "$(realpath "$libdir/libqm4170.so")" = "$library" ] || fail "$library has SONAME $soname and its two links"
ok "$library, SONAME $soname, links $soname and libqm4170.so"

# The tool, from its directory alone.
: > "$work/log"
tool_version=$(env -u LD_LIBRARY_PATH "$prefix/bin/qm4170" --version 2>&1) || fail "qm4170 --version: $tool_version"
[ "$tool_version" = "qm4170 $version" ] || fail "qm4170 --version says \"$tool_version\", not \"qm4170 $version\""
[ "$(loaded_library -u LD_LIBRARY_PATH "$prefix/bin/qm4170")" = "$library" ] ||
  fail "$prefix/bin/qm4170 loads $library without LD_LIBRARY_PATH"
ok "$prefix/bin/qm4170 --version: $tool_version, with $library"

# Its demo starts the simulator beside it (the PATH has none).
demo_log=$work/demo.out
env -u LD_LIBRARY_PATH PATH=/nonexistent "$prefix/bin/qm4170" demo > "$demo_log" 2>&1 &
demo=$!
for _ in $(seq 200); do grep -q "^   process [0-9]*, " "$demo_log" && break; sleep 0.05; done
kill -TERM "$demo" 2> /dev/null || true
wait "$demo" || true
cp "$demo_log" "$work/log"
grep -qx "   process [0-9]*, $(realpath "$prefix/bin/qm4170-sim")" "$demo_log" ||
  fail "qm4170 demo starts $prefix/bin/qm4170-sim"
ok "qm4170 demo starts $prefix/bin/qm4170-sim"

# The installed simulator, serving the instrument 0:3.
"$prefix/bin/qm4170-sim" --link "$work/com1" --instruments 0:3 > "$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
cp "$work/sim.out" "$work/log"
[ "$(head -n 1 "$work/sim.out")" = "$work/com1" ] || fail "$prefix/bin/qm4170-sim serves $work/com1"
ok "$prefix/bin/qm4170-sim serves $work/com1"
expected="0:3 QM,QM4170,SIM-G0-U3,1.0"

# identify ENVIRONMENT... PROGRAM: runs the program on the simulator, which
# must load the library installed.
identify() {
  local program=${*: -1} out
  out=$(env "$@" "$work/com1" 0 3 2>&1) || fail "$program: $out"
  [ "$out" = "$expected" ] || fail "$program says \"$out\", not \"$expected\""
  [ "$(loaded_library "$@")" = "$library" ] || fail "$program loads $library"
  ok "$program: $out, with $library"
}

mkdir "$work/consumer"
cp "$here/identify.c" "$here/CMakeLists.txt" "$here/Makefile" "$work/consumer"

# find_package(qm4170) and qm4170::qm4170.
step "find_package(qm4170): configure" env -u LD_LIBRARY_PATH cmake -S "$work/consumer" -B "$work/cmake-build" \
  -DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}"
found=$(sed -n "s/^-- qm4170 $version in //p" "$work/log")
[ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$libdir/cmake/qm4170")" ] ||
  fail "find_package(qm4170) finds version $version in $libdir/cmake/qm4170"
ok "find_package(qm4170) finds version $version in $found"
step "find_package(qm4170): build" cmake --build "$work/cmake-build"
identify -u LD_LIBRARY_PATH "$work/cmake-build/identify"

# pkg-config --cflags --libs qm4170.
pc_version=$(pkg-config --modversion qm4170 2>&1) && [ "$pc_version" = "$version" ] ||
  fail "pkg-config --modversion qm4170 says \"$pc_version\", not \"$version\""
ok "pkg-config --modversion qm4170: $pc_version; --cflags --libs: $(pkg-config --cflags --libs qm4170)"
step "pkg-config: make" make -C "$work/consumer"
identify -u LD_LIBRARY_PATH "${pkg_config_run[@]}" "$work/consumer/identify"

# The Python binding, imported by a program outside the source tree, loads
# the library installed and opens an instrument on the installed simulator.
# The package's is in Debian's dist-packages, where Debian's Python looks.
# Python cannot load a library built with sanitizers: such builds give no
# $PYTHON.
if [ -z "${PYTHON:-}" ]; then
  echo "skip the installed Python binding: this build gives no Python to run it (a sanitizer build)"
else
  if [ "$mode" = stage ]; then
    python=$PYTHON
    package=$(dirname "$(find "$prefix/lib" -path '*/python3.*/site-packages/qm4170/__init__.py')")
    python_run=(PYTHONPATH="$(dirname "$package")" PATH="$prefix/bin:$PATH")
  else
    python=/usr/bin/python3
    package=/usr/lib/python3/dist-packages/qm4170
    python_run=()
  fi
  [ -f "$package/_prototypes.py" ] || fail "the Python binding with its prototype table is installed in $package"
  out=$(cd "$work" && env -u QM4170_LIBRARY -u QM4170_SIM -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 "${python_run[@]}" \
        "$python" "$here/open_instrument.py" "$library" "$package" 2>&1) || fail "the installed Python binding: $out"
  ok "the installed Python binding: $out"
fi

# Removing the package removes every file of it.
if [ "$mode" = package ]; then
  kill "$sim" && wait "$sim" 2> /dev/null || true
  sim=
  step "dpkg -r qm4170" dpkg -r qm4170
  installed=
  # Its conffiles (the service's configuration) stay until it is purged.
  conffiles=$(dpkg-query --showformat='${Conffiles}\n' --show qm4170 | awk 'NF { print $1 }')
  while read -r file; do
    if [ -e "$file" ] && [ ! -d "$file" ] && ! grep -qxF -- "$file" <<< "$conffiles"; then echo "$file is still there"; fi
  done < "$work/files" > "$work/log"
  ldconfig -p | grep libqm4170 >> "$work/log" || true
  [ ! -s "$work/log" ] || fail "dpkg -r qm4170 leaves none of its files but its conffiles, and ldconfig forgets libqm4170"
  ok "dpkg -r qm4170 leaves none of its files but its conffiles, and ldconfig forgets libqm4170"
  step "dpkg --purge qm4170" dpkg --purge qm4170
  for file in $conffiles; do if [ -e "$file" ]; then echo "$file is still there"; fi; done > "$work/log"
  [ ! -s "$work/log" ] || fail "dpkg --purge qm4170 removes its conffiles"
  ok "dpkg --purge qm4170 removes its conffiles"
fi
echo "Installed qm4170 ($mode) works for programs built with find_package and with pkg-config"
