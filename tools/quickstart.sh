#!/usr/bin/env bash
# wisp's main job in one command, from a fresh clone: sets up a virtual
# environment under .venvs/, installs the package into it (the first run
# builds it, which needs a C++17 compiler; CMake comes with the build) and
# runs examples/quickstart.py on SQLite files in a temporary directory.
#
#   bash tools/quickstart.sh
#   bash tools/quickstart.sh --mysql mysql+pymysql://user:password@host:3306/database
#   bash tools/quickstart.sh --postgresql postgresql+psycopg://user:password@host:5432/database
#
# PYTHON picks the interpreter (default: python3, 3.11 or newer).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source "$root/tools/lib.sh"
py=${PYTHON:-python3}
ver=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
venv="$root/.venvs/quickstart-py$ver"
if [ ! -x "$venv/bin/python" ]; then
  echo "== creating $venv" >&2
  "$py" -m venv "$venv"
  pip_q "$venv/bin/python" install --upgrade pip >/dev/null
fi
# Installed again only when a source changed since the last installation.
stamp="$venv/.wisp-installed"
if [ ! -e "$stamp" ] || [ -n "$(find wisp runtime CMakeLists.txt pyproject.toml -newer "$stamp" \
    -print -quit)" ]; then
  echo "== installing wisp into $venv (the first build takes a minute or two)" >&2
  pip_q "$venv/bin/python" install "$root[postgresql,async]" -Cbuild-dir="$root/build/quickstart-py$ver" >&2
  touch "$stamp"
fi
# Run from outside the source tree, so that the installed package is imported.
cd "${TMPDIR:-/tmp}"
exec "$venv/bin/python" "$root/examples/quickstart.py" "$@"
