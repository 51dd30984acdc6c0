#!/usr/bin/env bash
# Installs what the test command needs on Debian 12: what building and running need
# (scripts/setup.sh), then the test tools: test and benchmark libraries, clang for the fuzzers
# and the linters, Chromium and Node packages for the console's tests, nginx, haproxy and wrk
# for the benchmark, Prometheus for the metrics tests, and what the package test uses. Safe to
# run again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# One package per line.
packages=(
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  clang
  clang-format
  clang-tidy
  chromium
  wrk
  nginx-light
  haproxy
  procps
  prometheus
  etcd-server
  dpkg-dev
  help2man
  systemd
)
# Node.js may already come from elsewhere; Debian's packages only when it is absent.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

source scripts/setup-lib.sh
install_missing "${packages[@]}"

if [[ -f tests/browser/package-lock.json ]]; then
  if [[ ! -d tests/browser/node_modules ]] || [[ tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi
