#!/bin/sh
# The shared library exports exactly the functions its version script names.
set -eu
library=$1
map=$2
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | grep -v '^QUORVANDEL_1$' | sort)
listed=$(grep -o 'quorvandel_[a-z0-9_]*' "$map" | sort)
if [ "$exported" != "$listed" ]; then
  echo "exports differ from $map:"
  printf '%s\n' "$exported" > /tmp/qv_exports_$$
  printf '%s\n' "$listed" | diff - /tmp/qv_exports_$$ || true
  rm -f /tmp/qv_exports_$$
  exit 1
fi
echo "$(printf '%s\n' "$exported" | wc -l) exports, as listed"
