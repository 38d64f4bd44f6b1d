#!/usr/bin/env bash
# ledger_mark of 20 entries into a ledger of 50,000 against Python's json.load + json.dump.
set -euo pipefail
BUILD=${1:-$(dirname "$0")/../../build}
cmake --build "$BUILD" --target bench-ledger -j8 >/dev/null
"$BUILD/bin/bench-ledger"
