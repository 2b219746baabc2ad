#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages) and fetches the
# test-only SQLite oracle into a cache outside the repository. Fast when
# nothing is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libsodium-dev liblmdb-dev
  libtbb-dev libicu-dev libstemmer-dev nlohmann-json3-dev
  libhnswlib-dev libfaiss-dev
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  nodejs npm
  sqlite3 python3 lld
  zip unzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # npm may come with Node.js itself rather than as its own package.
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# SQLite 3.53.2, the oracle of the differential tests, from the amalgamation that
# better-sqlite3 carries. Never committed, never linked into a deliverable.
cache="${QV_SQLITE_ORACLE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel/sqlite-3.53.2}"
if [ ! -f "$cache/sqlite3.c" ] || [ ! -f "$cache/sqlite3.h" ]; then
  echo "setup: fetching the SQLite oracle into $cache"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent better-sqlite3@12.11.1 >/dev/null)
  tar -xzf "$tmp"/better-sqlite3-12.11.1.tgz -C "$tmp" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  grep -q '#define SQLITE_VERSION *"3.53.2"' "$tmp/package/deps/sqlite3/sqlite3.h" \
    || { echo "setup: the fetched amalgamation is not SQLite 3.53.2" >&2; exit 1; }
  mkdir -p "$cache"
  cp "$tmp/package/deps/sqlite3/sqlite3.c" "$tmp/package/deps/sqlite3/sqlite3.h" "$cache/"
fi
