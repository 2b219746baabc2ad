#!/usr/bin/env bash
# Sets up and builds everything optimised, then runs the main program with the
# given arguments once it exists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${QV_BUILD_ROOT:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel/ccache}
# The same optimised unity build as scripts/test.sh's, in the same folder.
cmake -S . -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_UNITY=ON >/dev/null
cmake --build "$build/release" -j "$(nproc)"
if [ -x "$build/release/programs/quorvandel/quorvandel" ]; then
  exec "$build/release/programs/quorvandel/quorvandel" "$@"
fi
echo "built everything in $build/release (the main program is not built yet)"
