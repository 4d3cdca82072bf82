#!/usr/bin/env bash
# Runs examples/quickstart.py against the test transactor on loopback: installs the dependencies,
# builds the native module (with its package) and the transactor program, starts the transactor
# with examples/seed.edn, runs the example and stops the transactor again.
#   scripts/example.sh [--check] [extra CMake arguments...]
# BUILD_DIR picks the build directory (default: build). With --check, the example's output must
# equal examples/quickstart.expected line for line, else the script fails and shows the difference.
# The extra CMake arguments let a later full build reuse this one (CI passes the same as to
# scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

check=
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi

scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  "$@"
cmake --build "$build" -j "$(nproc)" --target _tavoro tavoro-test-transactor-server

# The interpreter the module was built for; the first python3 on PATH may be another one.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
transactor=
cleanup() {
  if [ -n "$transactor" ]; then
    kill -TERM "$transactor" 2>/dev/null || true
    wait "$transactor" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/support/transactor/tavoro-test-transactor-server" \
  --listen 127.0.0.1:0 --port-file "$work/port" --seed examples/seed.edn &
transactor=$!

# The port file appears, whole, once the transactor listens.
for _ in $(seq 300); do
  [ -s "$work/port" ] && break
  kill -0 "$transactor" 2>/dev/null || { echo "the test transactor did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "the test transactor did not start in time" >&2; exit 1; }
port=$(tr -d '[:space:]' < "$work/port")

if [ -z "$check" ]; then
  PYTHONPATH="$PWD/$build/python" "$python" examples/quickstart.py "127.0.0.1:$port"
  exit 0
fi
PYTHONPATH="$PWD/$build/python" "$python" examples/quickstart.py "127.0.0.1:$port" \
  | tee "$work/output"
if ! diff -u examples/quickstart.expected "$work/output" >&2; then
  echo "the example's output differs from examples/quickstart.expected (above)" >&2
  exit 1
fi
echo "example: output as expected"
