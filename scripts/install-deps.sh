#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark.
# Packages that are already installed are skipped; apt-get runs as root or through sudo.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libfmt-dev libasio-dev nlohmann-json3-dev libicu-dev libgcrypt20-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # BLAKE3 ships as C source inside this package; b3sum is the test oracle
  librust-blake3-dev b3sum
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # test certificates for TLS tests are made with OpenSSL at test time
  libssl-dev
  # fuzzing: clang 16 with its libFuzzer runtime
  clang-16 libclang-rt-16-dev
  # drawing the component graph of docs/
  graphviz
  # the Python module and its tests
  python3 python3-dev python3-pytest python3-pytest-asyncio python3-grpcio python3-protobuf
  # the type check of the package's exports (mypy --strict over the example)
  python3-mypy
  # installing the Python package: setuptools build step, wheels, virtual environments
  python3-pip python3-setuptools python3-wheel python3-build python3-venv
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
