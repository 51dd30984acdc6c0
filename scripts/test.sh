#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: unit tests under ASan+UBSan, then the
# integration tests against the real programs, then the console's tests (Node and Chromium),
# then every fuzz target for a while from its committed corpus.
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

# Every fuzz target, built with clang and run from a copy of its corpus (the fuzzer adds to the
# corpus it is given; the committed one stays as it is). A crash fails the run.
fuzz_seconds=${TARVO_FUZZ_SECONDS:-30}
CXX=clang++ TARVO_BUILD_DIR=build-fuzz TARVO_BUILD_TARGETS=fuzz/all \
  bash scripts/build.sh -DTARVO_FUZZ=ON -DTARVO_TESTS=OFF -DTARVO_BENCH=OFF
corpus=$(mktemp -d -t tarvo-corpus.XXXXXX)
trap 'rm -rf "$corpus"' EXIT
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$corpus/$name"
  if [[ -d fuzz/corpus/$name ]]; then cp -r "fuzz/corpus/$name/." "$corpus/$name/"; fi
  dict=()
  if [[ -f fuzz/$name.dict ]]; then dict=(-dict="fuzz/$name.dict"); fi
  echo "fuzz: $name for ${fuzz_seconds} s"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${dict[@]}" "$corpus/$name" \
    2> "$corpus/$name.log" || { tail -n 40 "$corpus/$name.log"; exit 1; }
  grep -E '^Done' "$corpus/$name.log" || true
done
