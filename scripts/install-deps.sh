#!/bin/sh
# Puts every Debian package the build, the tests and the benchmarks need on this machine.
# Idempotent: when everything is already installed it only asks dpkg and returns.
set -eu

packages="
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libnghttp2-dev libre2-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  python3 iproute2 util-linux procps openssl curl ca-certificates strace
  nginx nghttp2-server tinyproxy golang-1.19-go wrk
  chromium fonts-wqy-microhei systemd systemd-container dpkg-dev binutils groff-base man-db
"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
  # Debian starts the servers it installs; the tests run their own copies.
  for svc in nginx tinyproxy; do
    if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  done
fi
