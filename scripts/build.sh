#!/usr/bin/env bash
# Configures and builds into build/ (program at build/tarvo-gateway). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TARVO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${TARVO_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build_dir" ${TARVO_BUILD_TARGETS:+--target $TARVO_BUILD_TARGETS}
