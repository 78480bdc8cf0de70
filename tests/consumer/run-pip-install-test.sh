#!/usr/bin/env bash
# pip install ./python into a new virtual environment, offline (the wheel's
# backend is the tree's own and needs nothing but the standard library); the
# installed binding, run from outside the source tree, opens an instrument on
# the simulator with this build's library.
#
#   run-pip-install-test.sh PYTHON SOURCE_DIR LIBRARY SIMULATOR VERSION
set -euo pipefail
usage="usage: run-pip-install-test.sh PYTHON SOURCE_DIR LIBRARY SIMULATOR VERSION"
python=${1:?$usage}
source=$(realpath "${2:?$usage}")
library=$(realpath "${3:?$usage}")
simulator=$(realpath "${4:?$usage}")
version=${5:?$usage}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! "$python" -m venv "$work/venv" > "$work/log" 2>&1; then
  cat "$work/log"
  echo "pip install test skipped: $python -m venv cannot make an environment with pip (Debian: python3-venv)"
  exit 77
fi
venv_python=$work/venv/bin/python
"$venv_python" -m pip install --no-index --no-cache-dir "$source/python" > "$work/log" 2>&1 ||
  { cat "$work/log"; echo "FAIL pip install --no-index $source/python"; exit 1; }
echo "ok   pip install --no-index $source/python"
installed=$("$venv_python" -m pip show qm4170 | sed -n 's/^Version: //p')
[ "$installed" = "$version" ] || { echo "FAIL pip show qm4170: version \"$installed\", not \"$version\""; exit 1; }
package=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/qm4170
cd "$work"
out=$(env -u PYTHONPATH QM4170_LIBRARY="$library" PATH="$(dirname "$simulator"):$PATH" PYTHONDONTWRITEBYTECODE=1 \
      "$venv_python" "$source/tests/consumer/open_instrument.py" "$library" "$package" 2>&1) ||
  { echo "$out"; echo "FAIL the pip-installed binding opens an instrument"; exit 1; }
echo "ok   the pip-installed binding, version $installed: $out"
