#!/usr/bin/env bash
# The Debian package of BUILD_DIR (cpack -G DEB) as lintian sees it: no
# errors (its warnings are printed), with the copyright file in the
# machine-readable format, the changelog of this version, the manual pages,
# the bash completion and the Python binding. Skipped where lintian is not
# installed (.ci/install-deps installs it).
#
#   lintian_test.sh BUILD_DIR VERSION
set -euo pipefail
build=${1:?usage: lintian_test.sh BUILD_DIR VERSION}
version=${2:?usage: lintian_test.sh BUILD_DIR VERSION}
if ! command -v lintian > /dev/null; then
  echo "lintian test skipped: lintian is not installed (sudo bash .ci/install-deps installs it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { [ -s "$work/log" ] && cat "$work/log"; echo "FAIL $1"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" > "$work/log" 2>&1 || fail "cpack -G DEB"
deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' > "$work/files"
for file in /usr/share/doc/qm4170/copyright /usr/share/doc/qm4170/changelog.gz /usr/share/man/man1/qm4170.1.gz \
            /usr/share/man/man1/qm4170-sim.1.gz /usr/share/bash-completion/completions/qm4170 \
            /usr/lib/python3/dist-packages/qm4170/__init__.py /usr/lib/python3/dist-packages/qm4170/_prototypes.py; do
  grep -qx "$file" "$work/files" || fail "$(basename "$deb") holds $file"
done
echo "ok   $(basename "$deb") holds the copyright, changelog, manual pages, bash completion and Python binding"

dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/qm4170
head -n 1 "$doc/copyright" | grep -q '^Format: .*/copyright-format/1.0/$' || fail "the copyright file is machine-readable"
zcat "$doc/changelog.gz" | head -n 1 | grep -q "^qm4170 ($version) " || fail "the changelog's latest entry is $version"
echo "ok   machine-readable copyright; changelog of $version"

# Root may run lintian, which says it would rather not.
lintian --fail-on error "$deb" > "$work/log" 2>&1 || fail "lintian reports errors on $(basename "$deb")"
grep -v '^running with root privileges' "$work/log" || true
echo "ok   lintian reports no errors on $(basename "$deb")"
