#!/usr/bin/env bash
# Runs each fuzz target for the given number of seconds on its seed corpus
# (fuzz/corpus/<target>/), several side by side. QV_FUZZ_BUILD names a build
# folder that has them already (scripts/test.sh's instrumented build: libFuzzer
# programs, or corpus replays where it was built with g++); without it, builds
# them here with clang's libFuzzer, or where clang cannot, as replays through a
# g++ sanitizer build.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-5}
jobs=$(nproc)
build=${QV_BUILD_ROOT:-$root/build}

ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }

started=$SECONDS
mode=libfuzzer
if [ -n "${QV_FUZZ_BUILD:-}" ]; then
  targets=$QV_FUZZ_BUILD/fuzz
  grep -q '^QV_FUZZ:BOOL=ON' "$QV_FUZZ_BUILD/CMakeCache.txt" || mode=replay
  echo "fuzz: targets of $QV_FUZZ_BUILD ($mode)"
elif ! { cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
         -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null &&
       cmake --build "$build/fuzz" -j "$jobs"; }; then
  echo "fuzz: clang could not build the targets; replaying the corpora under g++ sanitizers"
  mode=replay
  cmake -S . -B "$build/fuzz-replay" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON \
    -DQV_FUZZ_REPLAY=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null || exit 1
  cmake --build "$build/fuzz-replay" -j "$jobs" || exit 1
  targets=$build/fuzz-replay/fuzz
else
  targets=$build/fuzz/fuzz
fi
echo "fuzz: targets ready in $((SECONDS - started)) s"
started=$SECONDS

# run_target <name>: one target on a copy of its corpus (libFuzzer) or over
# the corpus (replay); prints one line, or the failure's log.
run_target() {
  local name=$1 corpus="fuzz/corpus/${1%_fuzz}"
  mkdir -p "$corpus"
  if [ "$mode" = libfuzzer ]; then
    local work
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    if "$targets/$name" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
      echo "fuzz $name: ok ($(grep -c . <(ls "$work")) inputs)"
    else
      echo "fuzz $name: FAILED"; tail -40 "$work.log"
      rm -rf "$work" "$work.log"
      return 1
    fi
    rm -rf "$work" "$work.log"
  else
    "$targets/$name" "$corpus" || { echo "fuzz $name: FAILED"; return 1; }
  fi
}

# The targets run side by side, as many at a time as there are cores; each
# prints what it found once all have ended, in the order of their names.
results=$(mktemp -d)
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  { run_target "$name" >"$results/$name.out" 2>&1 || touch "$results/$name.failed"; } &
done
wait
status=0
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  cat "$results/$name.out"
  [ -e "$results/$name.failed" ] && status=1
done
rm -rf "$results"
echo "fuzz: targets ran in $((SECONDS - started)) s, $jobs at a time"
exit $status
