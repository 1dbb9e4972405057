#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every C++ source the build knows (the
# service, the platform layer, the tests and the benchmarks) and fails on any finding. The fuzz
# targets are built by fuzz/run.sh alone and are left out. Installs clang-tidy when it is missing.
#
#   scripts/tidy.sh                  # the whole tree, two files at a time
#   scripts/tidy.sh 'proxy/handler'  # only sources whose path below the tree starts so
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build/tidy"

if ! command -v run-clang-tidy >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-tidy >/dev/null
fi
if [[ ! -f "$build/compile_commands.json" ]]; then
  (cd "$repo" && cmake --preset debug -B "$build" -DPROXY_BUILD_BENCH=ON >/dev/null)
fi

pattern="${1:-(proxy|tests|bench)/}"
cd "$repo"
run-clang-tidy -quiet -p "$build" -j "${TIDY_JOBS:-2}" "$repo/${pattern}.*\.cpp\$"
