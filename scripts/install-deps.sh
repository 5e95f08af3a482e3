#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running the
# agent need, skipping those already present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light python3 openssl util-linux ca-certificates curl
  dpkg-dev adduser systemd
  # The package test: lintian on the .deb, man to read the manual page.
  lintian man-db
  # Metrics: the exposition parser of the unit test, the node exporter of
  # the end-to-end test (never started as a service here).
  python3-prometheus-client prometheus-node-exporter
  # Zone data: the time-zone tests set TZ to real zones.
  tzdata
  # The fuzzers: clang with libFuzzer and the sanitizer runtimes.
  clang-14 libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
# nginx and the node exporter must not start as system services: tests
# start their own.
DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
