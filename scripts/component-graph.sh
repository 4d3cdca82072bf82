#!/usr/bin/env bash
# Draws the component graph of docs/components.md from the CMake targets.
#   scripts/component-graph.sh          rewrite docs/components.dot and docs/components.svg
#   scripts/component-graph.sh --check  fail when docs/components.dot no longer matches the targets
# Configures a throw-away build directory (no tests or benchmarks, so only libraries appear) and
# runs `cmake --graphviz` there; drawing the picture needs graphviz's `dot`.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-write}
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

# cmake --graphviz reads its options from this file name in the build directory.
cp docs/component-graph.cmake "$build/CMakeGraphVizOptions.cmake"
cmake -S . -B "$build" -G Ninja -DTAVORO_TESTS=OFF -DTAVORO_BENCH=OFF \
  --graphviz="$build/components.dot" >/dev/null

if [ "$mode" = "--check" ]; then
  if ! diff -u docs/components.dot "$build/components.dot"; then
    echo "component-graph: docs/components.dot is out of date; run scripts/component-graph.sh"
    exit 1
  fi
  echo "component-graph: docs/components.dot matches the targets"
  exit 0
fi

cp "$build/components.dot" docs/components.dot
dot -Tsvg docs/components.dot -o docs/components.svg
echo "component-graph: wrote docs/components.dot and docs/components.svg"
