#!/usr/bin/env bash
# scan_folder over 100,000 files against find listing size and modification time.
set -euo pipefail
BUILD=${1:-$(dirname "$0")/../../build}
cmake --build "$BUILD" --target bench-scan -j8 >/dev/null
"$BUILD/bin/bench-scan"
