#!/usr/bin/env bash
# The README's first command, as a user runs it: it must resolve every name
# both ways and exit 0. Its figures are printed, not checked.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
start=$SECONDS
examples/quickstart.sh
echo "quickstart: passed in $((SECONDS - start)) s"
