#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: every test (unit and integration, the real
# programs included) under ASan+UBSan, the console's tests (Node and Chromium) against that build,
# the concurrency-heavy tests and a mixed load under TSan, then every fuzz target for a while from
# its committed corpus. The Debian package is built and checked after the ASan+UBSan tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-test.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# A sanitizer's report fails the process that made it; leaks are reported at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Everything under ASan+UBSan: the unit tests, and the integration tests against the gateway,
# the mock upstream and the capture reader built with the same sanitizers.
TARVO_BUILD_DIR=build-asan TARVO_BUILD_TYPE=Debug \
  bash scripts/build.sh -DTARVO_SANITIZE=ON -DTARVO_BENCH=OFF
ctest --test-dir build-asan -j "$jobs" --timeout 600 --no-tests=error

# The Debian package: built, its contents and unit checked, its gateway serving a request.
bash scripts/package-test.sh

# The console page: pure functions under Node's own runner, then end to end in Chromium.
if [[ -d tests/console ]]; then
  node --test tests/console/
fi
if [[ -f tests/browser/package.json ]]; then
  (cd tests/browser && TARVO_BUILD_DIR=build-asan node --test)
fi

# ThreadSanitizer: the tests of the modules where threads meet (the server and its workers, the
# outbound client, the capture pipeline, mirrors and record logs, the handoff stack, the
# background loop, the scorer, per-thread counters, the state stores), then the mixed load, the
# stop, agreement and state-store tests against a gateway built with it.
tsan_tests=(test_common test_runtime test_http test_http_client test_capture test_gateway test_metrics
  test_state)
TARVO_BUILD_DIR=build-tsan TARVO_BUILD_TARGETS="${tsan_tests[*]} test_integration" \
  bash scripts/build.sh -DTARVO_TSAN=ON -DTARVO_BENCH=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for t in "${tsan_tests[@]}"; do
  echo "tsan: $t"
  "build-tsan/tests/$t" --gtest_brief=1
done
echo "tsan: mixed load, mirrors and stops"
TARVO_MIXED_LOAD_SECONDS=10 build-tsan/tests/test_integration --gtest_brief=1 \
  --gtest_filter='MixedLoad.*:Mirroring.*:GatewayStop.*:GatewayDeadlines.*:Agreement.*:SqliteState.*:EtcdState.*'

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
