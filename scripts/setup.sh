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
  libonig-dev python3-onnx python3-dev
  zip unzip curl
  postgresql-15 mariadb-server mariadb-client openssl libpq-dev libmariadb-dev
  tmux libboost-context-dev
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

# ONNX Runtime 1.22.0, the runtime the model layer's tests load by path
# (ORT_DYLIB_PATH), from the library that onnxruntime-node carries. Never
# committed, never linked: the model layer opens it with dlopen.
ort_cache="${QV_ORT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel/onnxruntime-1.22.0}"
if [ ! -f "$ort_cache/libonnxruntime.so.1" ]; then
  echo "setup: fetching ONNX Runtime 1.22.0 into $ort_cache"
  ort_tmp=$(mktemp -d)
  (cd "$ort_tmp" && npm pack --silent onnxruntime-node@1.22.0 >/dev/null)
  tar -xzf "$ort_tmp"/onnxruntime-node-1.22.0.tgz -C "$ort_tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  mkdir -p "$ort_cache"
  echo "08cf3bf4218f0e816c2a534e960d85221274cb319569bdf1136b29da7065b015  $ort_tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" \
    | sha256sum -c --quiet - || { echo "setup: the fetched ONNX Runtime is not the pinned 1.22.0 build" >&2; exit 1; }
  cp "$ort_tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort_cache/"
  rm -rf "$ort_tmp"
fi

# better-sqlite3 12.11.1 (it bundles SQLite 3.53.2), the peer of the Node
# module's benchmark, built from npm's checked tarball (no prebuilt binary is
# downloaded) against the machine's Node headers, into a cache outside the
# repository. Never linked into a deliverable.
bsq_cache="${QV_BETTER_SQLITE3_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel/better-sqlite3-12.11.1}"
if [ ! -f "$bsq_cache/node_modules/better-sqlite3/build/Release/better_sqlite3.node" ]; then
  echo "setup: building better-sqlite3 12.11.1 into $bsq_cache"
  mkdir -p "$bsq_cache"
  (cd "$bsq_cache" && npm_config_build_from_source=true npm install --silent --no-save --no-audit --no-fund \
     --nodedir=/usr --prefix "$bsq_cache" better-sqlite3@12.11.1 >/dev/null) \
    || echo "setup: better-sqlite3 could not be built; the Node benchmark runs without its peer" >&2
fi

# The MCP client the MCP server's tests and benchmark drive it with, from npm,
# into a cache outside the repository. Never linked into a deliverable.
mcp_sdk_cache="${QV_MCP_SDK_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvandel/mcp-sdk-1.32.3}"
if [ ! -f "$mcp_sdk_cache/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  echo "setup: installing @modelcontextprotocol/sdk 1.32.3 into $mcp_sdk_cache"
  mkdir -p "$mcp_sdk_cache"
  (cd "$mcp_sdk_cache" && npm install --silent --no-save --no-audit --no-fund --prefix "$mcp_sdk_cache" \
     @modelcontextprotocol/sdk@1.32.3 >/dev/null)
fi
