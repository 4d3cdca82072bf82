#!/usr/bin/env bash
# Runs examples/quickstart.py against the test transactor on loopback: installs the dependencies,
# builds the native module and the transactor program, starts the transactor with
# examples/seed.edn, runs the example and stops the transactor again.
#   scripts/example.sh        (BUILD_DIR picks the build directory; default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build "$build" -j "$(nproc)" --target _tavoro tavoro-test-transactor-server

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

PYTHONPATH="$PWD/$build/python" python3 examples/quickstart.py "127.0.0.1:$port"
