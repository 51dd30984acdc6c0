#!/usr/bin/env bash
# Sets up what building and running need (scripts/setup.sh), builds the programs and runs the
# gateway. With arguments they go to the gateway unchanged.
# Without arguments it starts the mock upstream on 127.0.0.1:8788 (also scraped as the
# engine) and the gateway in front of it, so traffic works with no account:
#   curl -s localhost:8787/v1/chat/completions -H 'content-type: application/json' \
#        -d '{"model":"demo","messages":[{"role":"user","content":"hi"}]}'
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The programs only (the tests and benchmarks need what scripts/setup-test.sh installs).
TARVO_BUILD_TARGETS="tarvo-gateway tarvo-mock-upstream tarvo-captures" bash scripts/build.sh
if (($# > 0)); then
  exec build/tarvo-gateway "$@"
fi
build/tarvo-mock-upstream --port 8788 &
mock=$!
trap 'kill $mock 2>/dev/null || true' EXIT
build/tarvo-gateway --upstream http://127.0.0.1:8788/v1 --candidate http://127.0.0.1:8788/v1 \
  --capture demo-captures.log
