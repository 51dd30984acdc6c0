#!/usr/bin/env bash
# Installs what building and running the gateway need on Debian 12 (the run command's set-up).
# The test command adds the test tools with scripts/setup-test.sh. Safe to run again: only
# packages that are missing are installed, and apt-get runs only when some are.
set -euo pipefail
cd "$(dirname "$0")/.."

# One package per line.
packages=(
  build-essential
  g++
  cmake
  ninja-build
  pkg-config
  ccache
  libboost1.81-dev
  libcurl4-openssl-dev
  libssl-dev
  ca-certificates
  nlohmann-json3-dev
  libpcre2-dev
  libsodium-dev
  libjemalloc-dev
  libfmt-dev
  curl
  libsqlite3-dev
)

source scripts/setup-lib.sh
install_missing "${packages[@]}"
