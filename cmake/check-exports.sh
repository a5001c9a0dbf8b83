#!/usr/bin/env bash
# Compares the dynamic symbols that libdnsresolver.so defines with the list
# checked in beside this script (exported-symbols.txt: `nm -D --defined-only
# -C`, the demangled names, one per line, sorted). Any difference
# fails, so that no symbol joins or leaves the exported surface by accident.
#
# Usage: cmake/check-exports.sh [--update] [LIBRARY]
#   LIBRARY   default build/default/libdnsresolver.so
#   --update  rewrites the list from LIBRARY, for a change made on purpose
#             (commit the list with the change)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
list=$here/exported-symbols.txt
update=0
if [[ ${1:-} == --update ]]; then
  update=1
  shift
fi
lib=${1:-$here/../build/default/libdnsresolver.so}
[[ -f $lib ]] || { echo "check-exports: no library at $lib (build it first)" >&2; exit 2; }

symbols() { nm -D --defined-only -C "$lib" | cut -d" " -f3- | LC_ALL=C sort; }

if ((update)); then
  symbols >"$list"
  echo "check-exports: wrote $(wc -l <"$list") symbols to $list"
  exit 0
fi
if ! diff -u --label expected --label built "$list" <(symbols); then
  echo "check-exports: the exported symbols of $lib differ from $list ('-' expected, '+' built)." >&2
  echo "If the change is intended: cmake/check-exports.sh --update $lib, and commit the list." >&2
  exit 1
fi
echo "check-exports: $(wc -l <"$list") exported symbols, as listed"
