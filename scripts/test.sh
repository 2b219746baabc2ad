#!/usr/bin/env bash
# Sets up, builds and runs every test: the layer check, an optimised build, a debug build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets for a
# few seconds each on their seed corpora. Any failure fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
build=${QV_BUILD_ROOT:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

echo "== layer check"
python3 scripts/check_layers_test.py
python3 scripts/check_layers.py

echo "== optimised build"
cmake -S . -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/release" -j "$jobs"
echo "== sanitizer build"
cmake -S . -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
cmake --build "$build/asan" -j "$jobs"

status=0
echo "== tests (optimised)"
ctest --test-dir "$build/release" -j "$jobs" --output-on-failure || status=1
echo "== tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build/asan" -j "$jobs" --output-on-failure || status=1

echo "== ThreadSanitizer (group commit and the writer slot)"
cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCH=OFF >/dev/null
cmake --build "$build/tsan" -j "$jobs" --target wal_writer_test txn_engine_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$build/tsan" -j "$jobs" --output-on-failure \
  -R '^(Wal|Synchronous|Engine)\.' || status=1

echo "== fuzz targets"
bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-5}" || status=1

exit $status
