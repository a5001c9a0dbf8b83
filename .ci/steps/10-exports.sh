#!/usr/bin/env bash
# The shared library of build/default (or $DNSR_BUILD_DIR) exports exactly
# the symbols listed in cmake/exported-symbols.txt; the script prints how to
# update the list when a change is intended.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
exec cmake/check-exports.sh "${DNSR_BUILD_DIR:-build/default}/libdnsresolver.so"
