#!/usr/bin/env bash
# Snapvale's one entry point: `run` builds and starts the application, `test` builds and runs
# every test suite, `bench` runs the benchmarks. Each installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD=${SNAPVALE_BUILD_DIR:-$ROOT/build}
JOBS=$(nproc)

deps() { "$ROOT/scripts/install-deps.sh"; }

# The page is built first: the window shell embeds its output. The page's service and dashboard
# addresses are fixed at build time; the demo run, the end-to-end suite and the benchmarks point
# them at the local stand-in service (scripts/run-demo.sh, tests/e2e).
DEMO_SERVICE=http://127.0.0.1:47801
build_page() {
  [ -f "$ROOT/web/package.json" ] || return 0
  (cd "$ROOT/web" && npm ci --no-audit --no-fund --loglevel=error &&
    VITE_SNAPVALE_BASE_URL=$DEMO_SERVICE VITE_SNAPVALE_DASHBOARD_URL=$DEMO_SERVICE \
      npm run build --silent "$@")
}

build_native() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$BUILD" -j "$JOBS"
}

# The native tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer (CI, or
# SNAPVALE_SANITIZE=1); any report fails the run. Warnings are not errors here: the sanitizers
# make GCC warn falsely inside the standard library (the plain build keeps -Werror).
sanitizer_tests() {
  local dir="$BUILD-asan"
  echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNAPVALE_SANITIZE=ON \
    -DSNAPVALE_WERROR=OFF \
    -DSNAPVALE_SHELL=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
    LSAN_OPTIONS=suppressions="$ROOT/scripts/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

run_tests() {
  local failed=0
  echo "== native tests"
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" || failed=1
  if [ "${CI:-}" = "true" ] || [ "${SNAPVALE_SANITIZE:-}" = "1" ]; then
    sanitizer_tests || failed=1
    echo "== fuzzing (short bounded run)"
    "$ROOT/scripts/fuzz.sh" "${SNAPVALE_FUZZ_SECONDS:-60}" || failed=1
  fi
  if [ -f "$ROOT/web/package.json" ]; then
    echo "== page tests"
    (cd "$ROOT/web" && SNAPVALE_BUILD_DIR="$BUILD" npx vitest run) || failed=1
  fi
  if [ -x "$ROOT/tests/e2e/run.sh" ]; then
    echo "== end-to-end tests"
    "$ROOT/tests/e2e/run.sh" "$BUILD" || failed=1
  fi
  return $failed
}

cmd=${1:-}
case "$cmd" in
  run)
    deps
    build_page
    build_native
    if [ -x "$ROOT/scripts/run-demo.sh" ]; then
      exec "$ROOT/scripts/run-demo.sh" "$BUILD"
    fi
    exec "$BUILD/bin/snapvale-headless"
    ;;
  test)
    deps
    build_page
    build_native
    run_tests
    ;;
  bench)
    deps
    build_page
    build_native
    shift
    exec "$ROOT/bench/run.sh" "$BUILD" "$@"
    ;;
  fuzz)
    deps
    exec "$ROOT/scripts/fuzz.sh" "${2:-600}"
    ;;
  *)
    echo "usage: $0 run|test|bench|fuzz [seconds]" >&2
    exit 2
    ;;
esac
