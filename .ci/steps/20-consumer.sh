#!/usr/bin/env bash
# Installs build/default (or $DNSR_BUILD_DIR) into a scratch prefix and builds
# the consumer program against it in C++17 and C++20: through find_package,
# through pkg-config and with the source tree as a subdirectory.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source .ci/lib.sh
dnsr_need pkg-config
build=${DNSR_BUILD_DIR:-build/default}
start=$SECONDS
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dnsr-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log"
echo "installed into a scratch prefix:"
(cd "$scratch/prefix" && find . -type f -o -type l | sort | sed 's/^/  /')
DNSR_JOBS=${DNSR_JOBS:-6} tests/consumer/check.sh "$scratch/prefix" "$scratch/work"
echo "consumer: passed in $((SECONDS - start)) s"
