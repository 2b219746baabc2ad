#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for the given
# number of seconds on its seed corpus (fuzz/corpus/<target>/). Where clang
# cannot build them, replays each corpus through a g++ sanitizer build instead.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-5}
jobs=$(nproc)
build=${QV_BUILD_ROOT:-$root/build}

ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }

mode=libfuzzer
if ! { cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
         -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null &&
       cmake --build "$build/fuzz" -j "$jobs"; }; then
  echo "fuzz: clang could not build the targets; replaying the corpora under g++ sanitizers"
  mode=replay
  cmake -S . -B "$build/fuzz-replay" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON \
    -DQV_FUZZ_REPLAY=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null || exit 1
  cmake --build "$build/fuzz-replay" -j "$jobs" || exit 1
fi

status=0
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="fuzz/corpus/${name%_fuzz}"
  mkdir -p "$corpus"
  if [ "$mode" = libfuzzer ]; then
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    if "$build/fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
      echo "fuzz $name: ok ($(grep -c . <(ls "$work")) inputs)"
    else
      echo "fuzz $name: FAILED"; tail -40 "$work.log"; status=1
    fi
    rm -rf "$work" "$work.log"
  else
    "$build/fuzz-replay/fuzz/$name" "$corpus" || { echo "fuzz $name: FAILED"; status=1; }
  fi
done
exit $status
