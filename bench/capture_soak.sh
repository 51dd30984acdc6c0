#!/usr/bin/env bash
# Soak test of the capture log across crashes (not part of CI). Each round starts the gateway on
# the log the previous round left, checks that the start repaired any torn tail and that every
# capture read back before is still there, sends a marked request and waits for it to be stored,
# then runs traffic with large messages (up to about 1 MiB) and kills the gateway with SIGKILL at
# a random moment. After each kill the log may end in a torn frame, but never hold damage
# before it.
#
#   bash bench/capture_soak.sh [ROUNDS] [BUILD_DIR]      # default 300 rounds, build/
#
# Prints one line per round and a summary; exits 1 at the first round that loses a capture.
set -euo pipefail
rounds=${1:-300}
build=$(cd "${2:-build}" && pwd)
work=$(mktemp -d)
mock_port=$((20000 + RANDOM % 20000))
port=$((mock_port + 1))
log="$work/c.log"
key="$work/c.key"
trap 'kill -9 ${gw:-} ${mock:-} ${traffic:-} 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/tarvo-mock-upstream" --port "$mock_port" >/dev/null 2>&1 &
mock=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$mock_port/" >/dev/null 2>&1 && break; sleep 0.05; done

# A request body with a message of $1 bytes and the id $2 in it.
body() {
  python3 -c 'import json,sys; print(json.dumps({"model":"m","messages":[{"role":"user","content":sys.argv[2]+" "+"x"*int(sys.argv[1])}],"mock":{"text":"answer"}}))' "$1" "$2"
}

send() {  # $1 id, $2 size
  body "$2" "$1" >"$work/body-$1"
  send_file "$1" "$work/body-$1"
  rm -f "$work/body-$1"
}

send_file() {  # $1 id, $2 body file
  curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$port/v1/chat/completions" \
    -H 'content-type: application/json' -H "x-request-id: $1" --data-binary @"$2" || true
}

# Bodies of the traffic, made once: messages of 16 KiB to 1 MiB.
for size in 16384 131072 524288 1000000; do body "$size" "traffic" >"$work/traffic-$size"; done

# Records the reader finds (one id per line) into $1; its exit status into $1.status.
read_ids() {
  local status=0
  "$build/tarvo-captures" --key "$key" "$log" 2>"$1.err" |
    python3 -c 'import json,sys; [print(json.loads(l)["request_id"]) for l in sys.stdin]' >"$1" || status=$?
  status=${PIPESTATUS[0]}
  echo "$status" >"$1.status"
}

start_gateway() {
  "$build/tarvo-gateway" --upstream "http://127.0.0.1:$mock_port/v1" --port "$port" \
    --capture "$log" --key "$key" >"$work/gw.out" 2>"$work/gw.err" &
  gw=$!
  for _ in $(seq 200); do
    curl -s "http://127.0.0.1:$port/readyz" >/dev/null 2>&1 && return 0
    kill -0 "$gw" 2>/dev/null || { cat "$work/gw.err"; return 1; }
    sleep 0.05
  done
  return 1
}

touch "$work/intact"
repaired=0
for round in $(seq "$rounds"); do
  start_gateway || { echo "round $round: the gateway did not start"; exit 1; }
  grep -q "capture log tail repaired" "$work/gw.err" && repaired=$((repaired + 1))
  # After the start every frame opens, and nothing read back before was lost.
  read_ids "$work/now"
  if [ "$(cat "$work/now.status")" != 0 ]; then
    echo "round $round: the log does not read cleanly after the start:"; cat "$work/now.err"; exit 1
  fi
  if [ -n "$(comm -23 <(sort "$work/intact") <(sort "$work/now"))" ]; then
    echo "round $round: captures lost:"; comm -23 <(sort "$work/intact") <(sort "$work/now"); exit 1
  fi
  # A marked capture, stored and read back before the traffic.
  [ "$(send "mark-$round" 100)" = 200 ] || { echo "round $round: mark not answered"; exit 1; }
  for _ in $(seq 200); do
    read_ids "$work/now"
    grep -qx "mark-$round" "$work/now" && break
    sleep 0.05
  done
  grep -qx "mark-$round" "$work/now" || { echo "round $round: the mark was not stored"; exit 1; }

  # Four senders at once, so that writes of large frames are often under way at the kill.
  (
    for s in 16384 131072 524288 1000000; do
      ( i=0; while true; do i=$((i + 1)); send_file "r$round-$s-$i" "$work/traffic-$s" >/dev/null; done ) &
    done
    wait
  ) &
  traffic=$!
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$gw"
  wait "$gw" 2>/dev/null || true
  pkill -P "$traffic" 2>/dev/null || true
  kill "$traffic" 2>/dev/null || true
  wait "$traffic" 2>/dev/null || true

  # After the kill: every frame but a torn or unopened last one reads; nothing earlier is lost.
  read_ids "$work/now"
  faults=$(grep -c "^error: \(torn\|frame at\)" "$work/now.err" || true)
  if [ "$faults" -gt 1 ]; then
    echo "round $round: damage before the tail:"; cat "$work/now.err"; exit 1
  fi
  if [ -n "$(comm -23 <(sort "$work/intact") <(sort "$work/now"))" ]; then
    echo "round $round: captures lost after the kill"; exit 1
  fi
  cp "$work/now" "$work/intact"
  echo "round $round: $(wc -l <"$work/intact") captures intact, log $(stat -c %s "$log") bytes, torn tail: $faults"
done
echo "soak passed: $rounds rounds, $(wc -l <"$work/intact") captures intact, $repaired starts repaired a tail"
