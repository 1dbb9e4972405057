#!/bin/bash
# The benchmark in one command: builds the service and the micro-benchmarks (release flags, in
# build/bench), then runs every measure inside a network and mount namespace of its own.
#
#   sudo bench/run.sh [--quick] [--perf] [--profile] [--small] [--stream] [--held] [--no-build]
#
# PROXY_BINARY names another service binary to measure; PROXY_MICRO_BENCH another
# micro-benchmark binary. BASELINE_BINARY names an earlier service binary to measure beside the
# service as `baseline`, run exactly like it, so that figures can be set against that build as
# well as against nginx-proxy; --perf and --profile leave it out.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$bench_dir")
build_dir="$repo_dir/build/bench"

if [[ $EUID -ne 0 ]]; then
  echo "run.sh needs root for its namespace, addresses and mounts: sudo bench/run.sh" >&2
  exit 2
fi

build=1
pass=()
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --quick | --perf | --profile | --small | --stream | --held) pass+=("$arg") ;;
    *) echo "usage: sudo bench/run.sh [--quick] [--perf] [--profile] [--small] [--stream] [--held] [--no-build]" >&2; exit 2 ;;
  esac
done

for tool in nginx wrk curl openssl taskset unshare ip python3; do
  command -v "$tool" >/dev/null || { echo "run.sh needs $tool" >&2; exit 2; }
done
if [[ $(nproc) -lt 2 ]]; then
  echo "run.sh pins the service to CPU 0 and the load to CPU 1: it needs two CPUs" >&2
  exit 2
fi

if [[ $build == 1 ]]; then
  if [[ ! -f "$build_dir/build.ninja" ]]; then
    (cd "$repo_dir" && cmake --preset release -B "$build_dir" -DPROXY_BUILD_BENCH=ON \
      -DPROXY_BUILD_TESTS=OFF >/dev/null)
  fi
  nice ninja -j1 -C "$build_dir" translation-proxy proxy_micro_bench
fi
service=${PROXY_BINARY:-$build_dir/translation-proxy}
micro=${PROXY_MICRO_BENCH:-$build_dir/bench/proxy_micro_bench}
[[ -x "$service" ]] || { echo "no service binary at $service" >&2; exit 2; }
baseline=()
if [[ -n ${BASELINE_BINARY:-} ]]; then
  [[ -x "$BASELINE_BINARY" ]] || { echo "no baseline binary at $BASELINE_BINARY" >&2; exit 2; }
  baseline=(--baseline "$BASELINE_BINARY")
fi

# The run's files go to a tmpfs mounted over this directory inside the namespace; outside it
# stays empty and is removed at the end.
work=$(mktemp -d /tmp/translation-proxy-bench.XXXXXX)
trap 'rmdir "$work" 2>/dev/null || true' EXIT
# Thousands of held streams each need a descriptor at both ends of every hop.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [[ $(ulimit -n) -lt 8192 ]]; then
  echo "run.sh needs at least 8192 open files (ulimit -n is $(ulimit -n))" >&2
  exit 2
fi
# The namespaces outside, so that the run can check it is not in them.
outer="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
unshare -mn -- /usr/bin/python3 "$bench_dir/macro.py" --work "$work" --service "$service" \
  --micro "$micro" --outer-namespaces "$outer" ${baseline[@]+"${baseline[@]}"} \
  ${pass[@]+"${pass[@]}"}
