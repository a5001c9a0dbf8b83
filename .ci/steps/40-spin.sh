#!/usr/bin/env bash
# Model-checks the lead/join/finish hand-off and the reader-writer lock with
# SPIN (see verification/README.md).
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/../../verification/run.sh"
