#!/usr/bin/env bash
# Sets up and builds the programs optimised, then runs the main program with
# the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${QV_BUILD_ROOT:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel/ccache}
# The same optimised unity build as scripts/test.sh's, in the same folder, but
# only what the command runs: the four programs and the libraries they link
# (the tests and the benchmarks are scripts/test.sh's to build).
cmake -S . -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_UNITY=ON >/dev/null
cmake --build "$build/release" --target programs -j "$(nproc)"
exec "$build/release/programs/quorvandel/quorvandel" "$@"
