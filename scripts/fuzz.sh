#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds (default
# 60), all at once. Seeds come from native/fuzz/corpus/<target>; what a run finds stays in a
# scratch corpus. A crash fails the run and leaves its input under build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER_TARGET=${1:-60}
DIR=${SNAPVALE_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSNAPVALE_FUZZ=ON -DSNAPVALE_TESTS=OFF -DSNAPVALE_SHELL=OFF >/dev/null
cmake --build "$DIR" -j "$(nproc)"

mkdir -p "$DIR/findings"
pids=()
names=()
for bin in "$DIR"/bin/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  work="$DIR/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "$ROOT/native/fuzz/corpus/$name" ] && seeds=("$ROOT/native/fuzz/corpus/$name")
  args=(-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$DIR/findings/$name-" -print_final_stats=1)
  dict="$ROOT/native/fuzz/$name.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin" "${args[@]}" "$work" "${seeds[@]}" \
    >"$DIR/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$DIR/${names[$i]}.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz ${names[$i]}: ${SECONDS_PER_TARGET}s, ${runs} inputs, no crash"
  else
    echo "fuzz ${names[$i]}: FAILED (see $DIR/${names[$i]}.log and $DIR/findings/)"
    tail -40 "$DIR/${names[$i]}.log"
    failed=1
  fi
done
exit $failed
