#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, skipping those already
# present:
#   scripts/install-deps.sh build   building the agent and its package
#   scripts/install-deps.sh demo    that, and running scripts/demo.sh
#   scripts/install-deps.sh [all]   that, and every test, benchmark and fuzzer
set -euo pipefail

build=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev
  # The package: dpkg-shlibdeps and dpkg-buildflags.
  dpkg-dev
)
# The demo's plan service and its certificates; curl sees when it is up.
demo=(nginx-light openssl ca-certificates curl)
tests=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 util-linux adduser systemd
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
case "${1:-all}" in
  build) packages=("${build[@]}") ;;
  demo) packages=("${build[@]}" "${demo[@]}") ;;
  all) packages=("${build[@]}" "${demo[@]}" "${tests[@]}") ;;
  *)
    echo "usage: $0 [build|demo|all]" >&2
    exit 2
    ;;
esac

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
# and the demo start their own.
DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
