#!/bin/sh
# The shared library exports exactly the functions its version script names:
# the 64 of the C interface and the Node module's registration.
set -eu
library=$1
map=$2
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | grep -v '^QUORVANDEL_1$' | sort)
listed=$(grep -oE '(quorvandel_|napi_)[a-z0-9_]*' "$map" | sort)
if [ "$exported" != "$listed" ]; then
  echo "exports differ from $map:"
  printf '%s\n' "$exported" > /tmp/qv_exports_$$
  printf '%s\n' "$listed" | diff - /tmp/qv_exports_$$ || true
  rm -f /tmp/qv_exports_$$
  exit 1
fi
count=$(printf '%s\n' "$exported" | wc -l)
capi=$(printf '%s\n' "$exported" | grep -c '^quorvandel_')
if [ "$count" -ne 65 ] || [ "$capi" -ne 64 ] || ! printf '%s\n' "$exported" | grep -qx napi_register_module_v1; then
  echo "expected 64 quorvandel_ exports and napi_register_module_v1, found $count ($capi quorvandel_)"
  exit 1
fi
echo "$count exports, as listed"
