#!/usr/bin/env bash
# Builds the suites whose code runs on several threads with ThreadSanitizer and runs each of them
# repeatedly, so that races which show only now and then get many chances to show: the runtime,
# store and plugin host suites, and the suites that talk gRPC (bridge, peer, clients, boundary)
# or embed the interpreter (the module's). Only these test programs are built.
#   scripts/tsan.sh [build directory]   (default: build-tsan)
# TSAN_REPEAT overrides the number of runs of each suite of the first group (default 20),
# TSAN_REPEAT_GRPC that of the second (default 10). Exits non-zero on any report. Line tables only
# (-g1): reports still name files and lines, and the build is much smaller and quicker.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-tsan}
repeat=${TSAN_REPEAT:-20}
# A run of the second group costs about three times one of the first, and every run already
# passes thousands of calls through the gRPC handoffs; ten runs keep CI within its time on a
# two-core machine.
repeat_grpc=${TSAN_REPEAT_GRPC:-10}
programs=(
  tavoro-runtime/tavoro-runtime-tests
  tavoro-store/tavoro-store-tests
  tavoro-store-plugin/tavoro-store-plugin-tests
)
grpc_programs=(
  tavoro-runtime/rpc/tavoro-grpc-bridge-tests
  tavoro-peer/tavoro-peer-tests
  tavoro-client/tavoro-client-tests
  tavoro-ffi/tavoro-ffi-tests
  tavoro-python/tavoro-python-tests
)

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DTAVORO_TSAN=ON -DTAVORO_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$build" -j "$(nproc)" --target "${programs[@]##*/}" "${grpc_programs[@]##*/}"

export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
export TAVORO_SOURCE_DIR="$PWD"
# The module's suite imports the pure-Python package from the source tree, and must leave no
# bytecode behind in it.
export PYTHONPATH="$PWD/python" PYTHONDONTWRITEBYTECODE=1
run() {
  echo "-- ${1##*/} x$2"
  "$build/$1" --gtest_brief=1 --gtest_repeat="$2"
}
for program in "${programs[@]}"; do run "$program" "$repeat"; done
for program in "${grpc_programs[@]}"; do run "$program" "$repeat_grpc"; done
