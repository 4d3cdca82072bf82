#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while.
#   scripts/fuzz.sh [seconds per target, default 10]
# Each target starts from its seed corpus in fuzz/corpus/<name>/ when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
build=${FUZZ_BUILD_DIR:-build-fuzz}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTAVORO_FUZZ=ON -DTAVORO_TESTS=OFF -DTAVORO_BENCH=OFF
targets=$(cmake --build "$build" --target help | sed -n 's/^\(tavoro-fuzz-[a-z0-9_-]*\):.*/\1/p')
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

failed=0
for target in $targets; do
  name=${target#tavoro-fuzz-}
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name FAILED"
    tail -40 "$work/log"
    failed=1
  fi
  rm -rf "$work"
done
exit $failed
