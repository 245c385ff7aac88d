#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: when everything is present it says nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache g++ pkg-config make
  libre2-dev libyaml-cpp-dev nlohmann-json3-dev libpugixml-dev
  libasio-dev libssl-dev openssl libcurl4-openssl-dev
  libhowardhinnant-date-dev libzip-dev libspdlog-dev libfmt-dev
  libmimalloc-dev
  libmicrohttpd-dev librestinio-dev libhttp-parser-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bsdutils python3
)
# The end-to-end tests relay through syslog-ng (its syslog() and network()
# destinations); they run it in the foreground with a private configuration,
# never as the system logger.
PACKAGES+=(syslog-ng-core)

# Only for `make bench` (scripts/install-deps.sh --bench): syslog-ng is the
# anchor the benchmark measures the collector against. The benchmark runs it
# in the foreground with a private configuration, never as the system logger.
BENCH_PACKAGES=(syslog-ng-core wrk)
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=("${BENCH_PACKAGES[@]}")
fi

# The sanitizer builds of `make test` and the fuzz targets use clang with its
# sanitizer and libFuzzer runtimes; clang-19 is the first Debian clang whose
# C++23 covers libstdc++'s <expected>. (--fuzz is still accepted and changes
# nothing.)
PACKAGES+=(clang-19 libclang-rt-19-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
