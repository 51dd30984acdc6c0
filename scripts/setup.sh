#!/usr/bin/env bash
# Installs everything the build, the gateway and the test suite need on Debian 12.
# Safe to run again: apt-get and npm ci are idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libcurl4-openssl-dev libssl-dev ca-certificates nlohmann-json3-dev
  libpcre2-dev libsodium-dev libjemalloc-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format clang-tidy
  chromium
  wrk nginx-light haproxy curl procps
  libsqlite3-dev
  etcd-server
)

missing=()
# Node.js may already come from elsewhere; Debian's packages only when it is absent.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ -f tests/browser/package-lock.json ]]; then
  if [[ ! -d tests/browser/node_modules ]] || [[ tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi
