#!/bin/sh
# Builds every libFuzzer target with clang and runs each for a bounded time on a copy of its
# seed corpus. Usage: fuzz/run.sh [seconds-per-target] [build-dir]
#   CI runs it briefly (through ctest); a long run is e.g. `fuzz/run.sh 1200`.
#   FUZZ_TARGETS="url request_head" limits the run to some targets.
set -eu
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$root/build/fuzz}
mkdir -p "$out"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I$root"
boost_flags="-DBOOST_ASIO_NO_DEPRECATED -DBOX_PARENT_DOMAIN=\"tovrin.box\""

build() { # name sources...
  name=$1; shift
  if [ ! -x "$out/$name" ] || [ -n "$(find "$@" -newer "$out/$name" 2>/dev/null)" ]; then
    # shellcheck disable=SC2086
    nice clang++ $flags $boost_flags "$@" -o "$out/$name"
  fi
}

cd "$root"
build json_decode_fuzz fuzz/json_decode_fuzz.cpp proxy/platform/formats/json_list.cpp proxy/deployment_list.cpp
build url_fuzz fuzz/url_fuzz.cpp proxy/platform/formats/url.cpp proxy/platform/formats/ip.cpp proxy/platform/formats/headers.cpp \
  proxy/selection.cpp
build proxy_rules_fuzz fuzz/proxy_rules_fuzz.cpp proxy/platform/client/proxy_rules.cpp proxy/platform/formats/ip.cpp \
  proxy/platform/formats/url.cpp proxy/platform/formats/headers.cpp
build request_head_fuzz fuzz/request_head_fuzz.cpp proxy/platform/server/request_head.cpp proxy/platform/formats/ip.cpp \
  proxy/platform/formats/url.cpp proxy/platform/formats/headers.cpp
build error_body_fuzz fuzz/error_body_fuzz.cpp proxy/error_body.cpp

status=0
for target in ${FUZZ_TARGETS:-json_decode url proxy_rules request_head error_body}; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$target" ]; then cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true; fi
  dict=""
  [ -f "fuzz/$target.dict" ] && dict="-dict=fuzz/$target.dict"
  echo "== $target: ${seconds}s"
  # shellcheck disable=SC2086
  if ! "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/$target-" -print_final_stats=1 $dict "$corpus" 2>"$out/$target.log"; then
    echo "finding in $target: see $out/$target.log"; tail -40 "$out/$target.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units|^Done" "$out/$target.log" || true
done
exit $status
