#!/usr/bin/env bash
# Builds the suites whose code runs on several threads (runtime, store, plugin host) with
# ThreadSanitizer and runs each of them repeatedly, so that races which show only now and then
# get many chances to show. Only these three test programs are built.
#   scripts/tsan.sh [build directory]   (default: build-tsan)
# TSAN_REPEAT overrides the number of runs of each suite. Exits non-zero on any report.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-tsan}
repeat=${TSAN_REPEAT:-20}

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DTAVORO_TSAN=ON -DTAVORO_BENCH=OFF
cmake --build "$build" -j "$(nproc)" \
  --target tavoro-runtime-tests tavoro-store-tests tavoro-store-plugin-tests

export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
export TAVORO_SOURCE_DIR="$PWD"
for suite in runtime store store-plugin; do
  echo "-- tavoro-$suite-tests x$repeat"
  "$build/tavoro-$suite/tavoro-$suite-tests" --gtest_brief=1 --gtest_repeat="$repeat"
done
