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
  libmicrohttpd-dev librestinio-dev libhttp-parser-dev libsimdjson-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bsdutils python3
  # The desktop window and its tests: GTK 4 with WebKitGTK 6, a private X
  # server and session bus, and the X tools that look at and drive it.
  libgtk-4-dev libwebkitgtk-6.0-dev libglib2.0-dev-bin
  xvfb xauth dbus dbus-x11 x11-utils xdotool imagemagick
)
# The end-to-end tests relay through syslog-ng (its syslog() and network()
# destinations); they run it in the foreground with a private configuration,
# never as the system logger.
PACKAGES+=(syslog-ng-core)

# The browser tests (tests/web): Debian's chromium driven by playwright-core,
# a colour emoji font for the page's glyphs, and Node.js to run them. Node's
# own npm is used when it is there (it may be newer than Debian's); Debian's
# npm only when there is none.
PACKAGES+=(chromium nodejs fonts-noto-color-emoji)
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

# Only for `make bench` (scripts/install-deps.sh --bench): wrk, the HTTP
# client the API benchmark posts its batches with. (syslog-ng, the anchor
# the benchmarks measure the collector against, is above: the tests need it
# too.)
BENCH_PACKAGES=(wrk)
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

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages of the browser tests, exactly as the lock file pins them;
# again only when node_modules is missing or older than the lock.
web="$(dirname "$0")/../tests/web"
if [[ -f "$web/package-lock.json" ]]; then
  stamp="$web/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$web/package-lock.json" -nt "$stamp" ]]; then
    echo "install-deps: npm ci in tests/web"
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
