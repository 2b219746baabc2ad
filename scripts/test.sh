#!/usr/bin/env bash
# Sets up, builds and runs every test: the layer check, an optimised build of
# every library, program and benchmark (g++; it compiles no test program), a
# debug build under AddressSanitizer and UndefinedBehaviorSanitizer whose
# objects also serve the fuzz targets and where every test runs, a
# ThreadSanitizer subset, and the fuzz targets for a few seconds each on their
# seed corpora. Each source file is compiled at most twice (g++ optimised,
# clang instrumented), a test once, plus the few targets of the ThreadSanitizer
# subset. Any failure fails the run. Each stage prints its wall time when it
# ends, and the run ends with all of them and what ccache served.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

stage_times=()
# stage <name> <command...>: runs one command as a timed stage; gives its status.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  local took=$((SECONDS - start))
  stage_times+=("$(printf '%5d s  %s%s' "$took" "$name" "$([ $rc -eq 0 ] || echo ' (failed)')")")
  echo "== $name: ${took} s$([ $rc -eq 0 ] || echo ", failed")"
  return $rc
}

summary() {
  echo "== stage times (load at the start: $load_start, at the end: $(cut -d' ' -f1-3 /proc/loadavg), $jobs jobs)"
  printf '%s\n' "${stage_times[@]}"
  printf '%5d s  whole run\n' $((SECONDS - run_start))
  local hits misses
  hits=$(grep -cxE 'direct_cache_hit|preprocessed_cache_hit' "$CCACHE_STATSLOG" 2>/dev/null || true)
  misses=$(grep -cx cache_miss "$CCACHE_STATSLOG" 2>/dev/null || true)
  echo "== ccache: ${hits:-0} compilations served from the cache, ${misses:-0} compiled"
}

run_start=$SECONDS
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
jobs=$(nproc)
stage "setup" bash scripts/setup.sh

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel
# Precompiled headers record the absolute paths of the headers they hold, so
# a clone in another folder would miss the compiler cache in every file that
# uses one: the builds reach the clone through one fixed link, which this run
# holds while it lasts.
mkdir -p "$cache_root"
exec 9>"$cache_root/tree.lock"
if command -v flock >/dev/null 2>&1; then flock 9; fi
ln -sfn "$root" "$cache_root/tree"
root=$cache_root/tree
cd "$root"
build=${QV_BUILD_ROOT:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-$cache_root/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Every path the compilers see goes through the link, the same for every
# clone, so a fresh clone in another folder compiles from the cache earlier
# runs filled (and CMake maps the link out of the debug information). No base
# folder: ccache would hand the compiler paths relative to the clone's real
# folder, and a precompiled header served from the cache would then name the
# headers of the clone that made it.
unset CCACHE_BASEDIR
# What a precompiled header's use needs of ccache (clang's carry no time stamp).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# The compiler runs in the clone's real folder, not the link's: the folder is
# left out of the hash (the debug information names the sources relative to
# the link, which maps to ".").
export CCACHE_NOHASHDIR=1
# This run's own cache counters (the cache may be shared with other builds).
mkdir -p "$build"
export CCACHE_STATSLOG=$build/ccache-stats.log
rm -f "$CCACHE_STATSLOG"
trap summary EXIT

# Every build of the run fails on a warning in the project's own files.
werror=(-DQV_WERROR=ON)
# configure <folder> <cmake options...>: configures one build folder quietly.
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$build/$dir" -G Ninja "$@" >/dev/null
}
layer_check() { python3 scripts/check_layers_test.py && python3 scripts/check_layers.py; }
# Each header compiled alone as a translation unit of its own, and the
# library sources changed since the last run that passed compiled outside
# their unity batches (all of the last commit's on a machine with no such
# run): a batch neighbour's include hides a missing one, which then breaks a
# plain build. A syntax-only parse each (which no compiler cache serves).
include_check() {
  local stamp="$cache_root/includes-checked-at" since=HEAD~1
  if [ -f "$stamp" ] && git cat-file -e "$(cat "$stamp")^{commit}" 2>/dev/null; then since=$(cat "$stamp"); fi
  configure includes -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_UNITY=OFF "${werror[@]}" &&
    python3 scripts/check_includes.py --build "$build/includes" --headers --sources changed --since "$since" -j "$jobs" &&
    git rev-parse HEAD >"$stamp"
}
# Both builds compile each library's sources in batches (a unity build: the
# headers they share are parsed once a batch); test programs compile a file
# at a time.
optimised_build() {
  configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_UNITY=ON "${werror[@]}" &&
    cmake --build "$build/release" -j "$jobs" --target deliverables
}
# The instrumented build carries libFuzzer's coverage hooks beside the
# sanitizers (clang 16, which scripts/setup.sh installs), so the fuzz targets
# link from the same objects as the tests; without clang, g++ builds the fuzz
# targets as replays of their corpora.
sanitizer_options=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF -DQV_UNITY=ON "${werror[@]}")
if command -v clang++-16 >/dev/null 2>&1; then
  sanitizer_options+=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DQV_FUZZ=ON)
else
  sanitizer_options+=(-DQV_FUZZ_REPLAY=ON)
fi
sanitizer_build() {
  configure asan "${sanitizer_options[@]}" && cmake --build "$build/asan" -j "$jobs"
}
tsan_build() {
  configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCH=OFF -DQV_UNITY=ON "${werror[@]}" &&
    cmake --build "$build/tsan" -j "$jobs" --target wal_writer_test txn_versioned_store_test
}

stage "layer check" layer_check
stage "include check" include_check
stage "optimised build" optimised_build
stage "sanitizer build" sanitizer_build

# run_tests <folder> <ctest options...>: the folder's tests, longest first.
# CTest orders tests by the times it measured before; the times of earlier
# runs are kept beside the compiler cache, so a fresh clone starts its longest
# tests first too, and a machine with no earlier run starts from the times in
# scripts/test-times-<folder>.txt (the tests of two seconds or more, as a cold
# run measured them): a long test started last would hold the stage alone.
run_tests() {
  local dir=$1 rc=0
  shift
  local kept="$cache_root/ctest-times-$dir.txt" measured="$build/$dir/Testing/Temporary/CTestCostData.txt"
  local seed="$root/scripts/test-times-$dir.txt"
  mkdir -p "$(dirname "$measured")" "$cache_root"
  if [ ! -f "$measured" ]; then
    if [ -f "$kept" ]; then cp "$kept" "$measured"; elif [ -f "$seed" ]; then cp "$seed" "$measured"; fi
  fi
  ctest --test-dir "$build/$dir" -j "$jobs" --output-on-failure "$@" || rc=$?
  if [ -f "$measured" ]; then cp "$measured" "$kept"; fi
  return $rc
}

status=0
# Sanitizer reports name functions and lines where a symbolizer is there.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
# Frames under AddressSanitizer are several times an optimised build's: the
# deep-recursion tests get a 64 MiB main stack (and the threads that take the
# default size the same).
sanitizer_tests() { (ulimit -s 65536 2>/dev/null || true; run_tests asan); }
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stage "tests (AddressSanitizer, UndefinedBehaviorSanitizer)" sanitizer_tests || status=1

# The address sanitizer reserves more address space than any cap a test sets
# with `ulimit -v`, so the cases that run the programs under such a cap (an
# endless input, an over-long value, a bounded result) run here, in the
# optimised build.
memory_capped_tests() {
  cmake --build "$build/release" -j "$jobs" --target quorvandel_test quorvandel_migrate_test &&
    run_tests release -R '^(Memory|MemoryLimit|BoundedMemory|MigrationSource)\.'
}
stage "memory-capped tests (optimised build)" memory_capped_tests || status=1

stage "ThreadSanitizer build (group commit and the writer slot)" tsan_build
TSAN_OPTIONS=halt_on_error=1 stage "tests (ThreadSanitizer)" run_tests tsan -R '^(Wal|Synchronous|VersionedStore)\.' || status=1

QV_FUZZ_BUILD="$build/asan" stage "fuzz targets" bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-5}" || status=1

exit $status
