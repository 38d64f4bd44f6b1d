#!/usr/bin/env bash
# Snapvale's one entry point: `run` builds and starts the application, `test` builds and runs
# every test suite, `bench` runs the benchmarks. Each installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD=${SNAPVALE_BUILD_DIR:-$ROOT/build}
JOBS=$(nproc)

deps() { "$ROOT/scripts/install-deps.sh"; }

configure() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

build_native() {
  configure "$BUILD" "$@"
  cmake --build "$BUILD" -j "$JOBS"
}

native_tests() {
  echo "== native tests"
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
}

cmd=${1:-}
case "$cmd" in
  run)
    deps
    build_native
    exec "$BUILD/bin/snapvale-headless"
    ;;
  test)
    deps
    build_native
    native_tests
    ;;
  bench)
    deps
    build_native
    shift
    exec "$ROOT/bench/run.sh" "$@"
    ;;
  *)
    echo "usage: $0 run|test|bench" >&2
    exit 2
    ;;
esac
