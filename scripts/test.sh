#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: unit tests under ASan+UBSan, then the
# integration tests against the real programs, then the console's tests (Node and Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

# The pure modules' unit tests under ASan+UBSan.
TARVO_BUILD_DIR=build-asan TARVO_BUILD_TYPE=Debug TARVO_BUILD_TARGETS=pure_tests \
  bash scripts/build.sh -DTARVO_SANITIZE=ON -DTARVO_BENCH=OFF
ctest --test-dir build-asan -L pure -j "$jobs" --timeout 300 --no-tests=error

# The programs, the unit tests of the HTTP stack and the integration tests, optimised as they ship.
bash scripts/build.sh -DTARVO_BENCH=OFF
ctest --test-dir build -LE pure -j "$jobs" --timeout 300 --no-tests=error

# The console page: pure functions under Node's own runner, then end to end in Chromium.
if [[ -d tests/console ]]; then
  node --test tests/console/
fi
if [[ -f tests/browser/package.json ]]; then
  (cd tests/browser && node --test)
fi
