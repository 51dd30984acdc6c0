#!/usr/bin/env bash
# The load benchmark, in one run on this machine: the mock upstream on its own (the baseline),
# nginx and haproxy as plain reverse proxies in front of it, and the gateway in front of it.
# It prints
#   - requests/s, p50/p99 latency and the target's CPU milliseconds per 1,000 requests of whole
#     answers at 1, 16, 64 and 256 connections, and of streams of 50 frames sent at once at 64
#     connections (wrk), for every target in every round;
#   - paced streams: time to the first SSE frame and the gap between frames (tarvo-sse-probe);
#   - each target's CPU per 1,000 requests over all its points, and the gateway's idle and peak
#     RSS;
#   - shadow mirroring: the gateway's served path at 16 and 64 connections in phase off, in
#     shadow with a healthy candidate (a second mock), in shadow with a candidate that never
#     answers (a mock started with --default-mock '{"hang":true}'), and in shadow with a healthy
#     candidate in the idle scheduling class (a rough stand-in for a candidate on its own
#     machine: its work still runs on the same two cores, but only while they would otherwise be
#     idle), side by side.
# Every server listens on 127.0.0.1 only and is stopped at the end (and on any failure).
#
#   bash bench/run.sh
#
# Pinned layout (the default on a machine with two or more cores): wrk, the probe and every mock
# run on CPU 0, the proxy under test alone on CPU 1 (taskset); nginx runs one worker process,
# haproxy one thread, and the gateway its own choice (it reads its affinity mask: one worker).
# Unpinned, the two cores are shared by everything, and a proxy that burns more CPU per request
# still keeps up; pinned, the proxy's own cost sets the pace. CPU is the utime+stime of the
# target's process tree (from /proc/<pid>/stat before and after each wrk run) per 1,000
# completed requests: on this shared VM the steadiest figure, where requests/s move by a third.
# TARVO_BENCH_PIN=0 gives the unpinned layout (nginx then runs one worker per core).
#
# Settings (environment): TARVO_BUILD_DIR (default build: the mock, the probe and the gateway
# are built there when missing), TARVO_BENCH_SECONDS per point (5), TARVO_BENCH_CONNECTIONS
# ("1 16 64 256"), TARVO_BENCH_MOCK_THREADS (1), TARVO_BENCH_SSE_REQUESTS (40),
# TARVO_BENCH_SSE_CHUNKS (20), TARVO_BENCH_SSE_DELAY_MS (5), TARVO_BENCH_TARGETS (which of
# "direct nginx haproxy gateway gateway-capture gateway-shadow memory shadow capture" to run;
# all by default; gateway-capture and gateway-shadow are the gateway with capture on, and in
# shadow with a healthy candidate, at every point of the main table), TARVO_BENCH_SHADOW_CONNECTIONS
# ("16 64"), TARVO_BENCH_OFFERED (4000: requests/s offered in total at every connection count
# of the fixed-load table), TARVO_BENCH_ROUNDS (1: how many times every scenario is run,
# interleaved; with more than one, a last table gives each point's median requests/s, p50 and
# p99, since single readings on a shared 2-core machine move by a third between runs),
# TARVO_BENCH_COMPARE_THREADS (1: wrk's threads in the shadow and capture scenarios),
# TARVO_BENCH_PIN (1 on two or more cores, else 0), TARVO_BENCH_STREAM_CONNECTIONS ("64": the
# connection counts of the stream points; empty for none), TARVO_BENCH_STREAM_FRAMES (50),
# TARVO_BENCH_BASELINE_GATEWAY (a path to another tarvo-gateway binary, e.g. one built from an
# earlier commit: run as the target "gateway (baseline)" in every round, beside the others, and
# in the shadow scenario with the healthy candidate and the memory scenario, so a change is
# measured against its parent on the same minute). "haproxy" is a target too.
# TARVO_BENCH_ALTERNATE=1 starts every wanted proxy of the main table at once and runs each
# point against them in turn (one wrk run each, round after round), instead of every point of
# one target in a row: on this VM a slow spell of a few seconds then falls on all targets alike,
# where in a row it falls on whichever runs at the time. The paced SSE probe and the resources
# table are left out in that mode; the medians table gives each point's middle reading.
# The target "memory" holds TARVO_BENCH_MEMORY_STREAMS (3000) streams of 40 frames 250 ms apart
# open at once through nginx, haproxy and the gateway, and prints how many completed, each
# proxy's idle, peak and after-load RSS (its process tree; 10 s after the load) and the peak's
# growth per stream.
#
# The shadow and capture scenarios are measured twice: flat out (every connection sends its
# next request as soon as the answer is in, so p99 is mostly the queue of a saturated 2-core
# machine, where the mirrors' own work competes for the same cores), and at a fixed offered load
# well below saturation (every connection waits between requests), where p99 shows whether
# mirroring or capture delays the served answers themselves. They drive the load from one wrk
# thread instead of two (TARVO_BENCH_COMPARE_THREADS): on two cores a second load thread makes
# one more process fight for them, and the same gateway's p99 then moved between 1.7 and 3.7 ms
# from run to run at 16 connections, against 1.5 to 2.0 ms with one.
#
# More gateway scenarios: call bench_gateway with a label and the gateway's extra arguments at
# the end of this file, e.g. shadow mirroring to a healthy candidate:
#   bench_gateway "gateway shadow" --candidate "http://127.0.0.1:$mock_port/v1"
# or capture on: bench_gateway "gateway capture" --capture "$tmp/captures.log"
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TARVO_BUILD_DIR:-build}
seconds=${TARVO_BENCH_SECONDS:-5}
read -r -a connections <<<"${TARVO_BENCH_CONNECTIONS:-1 16 64 256}"
mock_threads=${TARVO_BENCH_MOCK_THREADS:-1}
sse_requests=${TARVO_BENCH_SSE_REQUESTS:-40}
sse_chunks=${TARVO_BENCH_SSE_CHUNKS:-20}
sse_delay_ms=${TARVO_BENCH_SSE_DELAY_MS:-5}
read -r -a targets <<<"${TARVO_BENCH_TARGETS:-direct nginx haproxy gateway gateway-capture gateway-shadow memory shadow capture}"
read -r -a shadow_connections <<<"${TARVO_BENCH_SHADOW_CONNECTIONS:-16 64}"
offered=${TARVO_BENCH_OFFERED:-4000}
rounds=${TARVO_BENCH_ROUNDS:-1}
compare_threads=${TARVO_BENCH_COMPARE_THREADS:-1}
read -r -a stream_connections <<<"${TARVO_BENCH_STREAM_CONNECTIONS-64}"
stream_frames=${TARVO_BENCH_STREAM_FRAMES:-50}
baseline_gateway=${TARVO_BENCH_BASELINE_GATEWAY:-}
alternate=${TARVO_BENCH_ALTERNATE:-0}
if [[ -n ${TARVO_BENCH_PIN:-} ]]; then
  pinned=$TARVO_BENCH_PIN
else
  pinned=$(($(nproc) >= 2 ? 1 : 0))
fi
chat_path=/v1/chat/completions
# Where the load side (wrk, the probe, the mocks) and the proxy under test run.
load_cpu=()
proxy_cpu=()
if ((pinned)); then
  load_cpu=(taskset -c 0)
  proxy_cpu=(taskset -c 1)
fi

wanted() { [[ " ${targets[*]} " == *" $1 "* ]]; }

tools=(wrk nginx curl)
(wanted haproxy || wanted memory) && tools+=(haproxy)
((pinned)) && tools+=(taskset)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/setup-test.sh)" >&2; exit 1; }
done
programs=(tarvo-mock-upstream tarvo-sse-probe)
(wanted gateway || wanted gateway-capture || wanted gateway-shadow || wanted shadow ||
  wanted memory) && programs+=(tarvo-gateway)
wanted capture && programs+=(tarvo-gateway tarvo-captures)
missing=()
for p in "${programs[@]}"; do [[ -x $build/$p ]] || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "bench: building ${missing[*]} in $build" >&2
  cmake -S . -B "$build" -G Ninja -DTARVO_BENCH=ON >/dev/null
  cmake --build "$build" --target "${missing[@]}" >/dev/null
fi

tmp=$(mktemp -d -t tarvo-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- processes ---------------------------------------------------------------------------

# A port nobody listens on now (a race with another program is possible: starts retry).
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "bench: no free port found" >&2
  return 1
}

# Waits until a URL answers (any status) while the process lives; at most 10 s.
wait_http() {
  local url=$1 pid=$2
  for _ in $(seq 200); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_mock [NAME [MOCK ARGS...]]: another mock upstream; sets NAME_pid and NAME_port
# (mock_pid and mock_port by default). With mock_idle=1 in its environment it runs in the idle
# scheduling class: only on a core nothing else wants.
start_mock() {
  local name=${1:-mock}
  shift || true
  local class=(chrt --other 0)
  ((${mock_idle:-0})) && class=(chrt --idle 0)
  "${load_cpu[@]}" "${class[@]}" "$build/tarvo-mock-upstream" --port 0 --threads "$mock_threads" "$@" \
    >"$tmp/$name.out" &
  printf -v "${name}_pid" %s $!
  pids+=($!)
  for _ in $(seq 200); do
    if [[ $(head -n1 "$tmp/$name.out") =~ ^listening\ 127\.0\.0\.1:([0-9]+)$ ]]; then
      printf -v "${name}_port" %s "${BASH_REMATCH[1]}"
      return
    fi
    sleep 0.05
  done
  echo "bench: the mock upstream ($name) did not start" >&2
  exit 1
}

# Starts a server on a free port, with another port when it does not come up (a race with
# another program): start_on_free_port NAME PATH-THAT-ANSWERS ERROR-LOG LAUNCHER [ARGS...],
# where LAUNCHER PORT [ARGS...] starts it in the background and sets launched_pid.
start_on_free_port() {
  local name=$1 path=$2 log=$3 launcher=$4
  shift 4
  for _ in 1 2 3; do
    started_port=$(free_port)
    "$launcher" "$started_port" "$@"
    pids+=("$launched_pid")
    wait_http "http://127.0.0.1:$started_port$path" "$launched_pid" && return
    stop "$launched_pid"
  done
  echo "bench: $name did not start:" >&2
  cat "$log" >&2
  exit 1
}

# nginx as a plain streaming reverse proxy: no response buffering, pooled upstream
# connections, one worker per core it may use (as the gateway has one worker thread per core),
# run as the current user with every path in the temporary directory.
launch_nginx() {
  local dir=$tmp/nginx user_line="" workers=auto
  mkdir -p "$dir"
  ((EUID == 0)) && user_line="user $(id -un) $(id -gn);"
  ((pinned)) && workers=1
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  upstream mock {
    server 127.0.0.1:$mock_port;
    keepalive 512;
  }
  server {
    listen 127.0.0.1:$1;
    client_max_body_size 2m;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF
  "${proxy_cpu[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  launched_pid=$!
}

# haproxy as the second plain reverse proxy: one thread, idle upstream connections shared by
# all clients, no Nagle delay on either side, in the foreground.
launch_haproxy() {
  local dir=$tmp/haproxy
  mkdir -p "$dir"
  cat >"$dir/haproxy.cfg" <<EOF
global
  nbthread 1
  maxconn 8192
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  http-reuse always
  option http-no-delay
frontend bench
  bind 127.0.0.1:$1
  default_backend mock
backend mock
  server mock 127.0.0.1:$mock_port
EOF
  "${proxy_cpu[@]}" haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
  launched_pid=$!
}

# The gateway in front of the mock, phase off and no capture unless the extra arguments say
# otherwise (a later flag wins).
launch_gateway() {
  local port=$1
  shift
  "${proxy_cpu[@]}" "${gateway_binary:-$build/tarvo-gateway}" \
    --upstream "http://127.0.0.1:$mock_port/v1" --port "$port" \
    --no-capture "$@" >"$tmp/${gateway_log:-gateway}.out" 2>"$tmp/${gateway_log:-gateway}.err" &
  launched_pid=$!
}

# --- measurements --------------------------------------------------------------------------

# CPU clock ticks (user + system) of the given processes and their children; with --kernel
# first, the system share alone.
cpu_ticks() {
  local total=0 pid stat fields user=1
  [[ ${1:-} == --kernel ]] && { user=0; shift; }
  local all=("$@")
  for pid in "$@"; do
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do all+=("$child"); done
  done
  for pid in "${all[@]}"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a fields <<<"${stat##*) }"
    total=$((total + user * fields[11] + fields[12]))  # utime and stime, fields 14 and 15
  done
  echo "$total"
}

# Nanoseconds on a CPU of the scorer's thread (it names itself tarvo-scorer) in the given
# processes, from its schedstat: the share of the gateway's CPU that scoring takes, on the
# scorer's own thread rather than on a worker.
scorer_ns() {
  local total=0 task run rest
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      [[ $(cat "$task/comm" 2>/dev/null) == tarvo-scorer ]] || continue
      read -r run rest <"$task/schedstat" 2>/dev/null || continue
      total=$((total + run))
    done
  done
  echo "$total"
}

# A /proc/<pid>/status memory figure in MiB (VmRSS now, VmHWM the peak).
memory_mib() {
  awk -v key="$2:" '$1 == key { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# Sets the caller's variables from a line of name=number pairs (numbers only, nothing run).
read_pairs() {
  local pair
  for pair in $1; do
    [[ $pair =~ ^([a-z0-9_]+)=([0-9.]+)$ ]] && printf -v "${BASH_REMATCH[1]}" %s "${BASH_REMATCH[2]}"
  done
  return 0
}

declare -A point_requests
declare -A p99_samples  # "label|connections|pace" -> the p99 readings (us) of every round
declare -A p50_samples rate_samples cpu_samples scorer_samples kernel_samples  # the same for p50
# (us), requests/s, CPU ms/1k, the scorer thread's share of it and the kernel's
p99_keys=()
row_format="%-24s %6s %10s %9s %9s %10s %7s\n"
point_pids=()  # the processes whose CPU a point counts (the target under load)

# One wrk run; sets point_row to a table row and adds its requests to point_requests[label].
# With a pace (ms), every connection waits about that long before each request. The shadow and
# capture scenarios (while `paced` is set) drive it from compare_threads wrk threads. With
# `kind` "stream" every request asks for a stream of stream_frames frames; the connection
# column then reads "s64". The row's CPU is that of point_pids over this run alone.
load_point() {
  local label=$1 url=$2 conns=$3 pace_ms=${4:-0} kind=${5:-whole} threads=2 out line frames=
  ((paced)) && threads=$compare_threads
  ((conns < threads)) && threads=$conns
  [[ $kind == stream ]] && frames=$stream_frames
  local before after scorer_before scorer_after kernel_before kernel_after
  before=$(cpu_ticks "${point_pids[@]}")
  kernel_before=$(cpu_ticks --kernel "${point_pids[@]}")
  scorer_before=$(scorer_ns "${point_pids[@]}")
  out=$(TARVO_BENCH_PACE_MS=$pace_ms TARVO_BENCH_STREAM=$frames timeout $((seconds + 30)) \
    "${load_cpu[@]}" wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 5s \
    -s bench/chat_post.lua "$url")
  after=$(cpu_ticks "${point_pids[@]}")
  kernel_after=$(cpu_ticks --kernel "${point_pids[@]}")
  scorer_after=$(scorer_ns "${point_pids[@]}")
  line=$(grep '^result ' <<<"$out") || { echo "bench: wrk gave no result: $out" >&2; exit 1; }
  local requests duration_us p50_us p99_us errors non2xx cpu_ms
  read_pairs "$line"
  point_requests[$label]=$((${point_requests[$label]:-0} + requests))
  cpu_ms=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { printf "%.1f", n ? t / hz * 1000000 / n : 0 }')
  local shown=$conns
  [[ $kind == stream ]] && shown=s$conns
  local key="$label|$shown|$pace_ms"
  [[ -v "p99_samples[$key]" ]] || p99_keys+=("$key")
  p99_samples[$key]+=" $p99_us"
  p50_samples[$key]+=" $p50_us"
  rate_samples[$key]+=" $((requests * 1000000 / duration_us))"
  cpu_samples[$key]+=" $cpu_ms"
  kernel_samples[$key]+=" $(awk -v t=$((kernel_after - kernel_before)) -v hz="$(getconf CLK_TCK)" \
    -v n="$requests" 'BEGIN { printf "%.1f", n ? t / hz * 1000000 / n : 0 }')"
  scorer_samples[$key]+=" $(awk -v t=$((scorer_after - scorer_before)) -v n="$requests" \
    'BEGIN { printf "%.1f", n ? t / 1000 / n : 0 }')"
  point_row=$(printf "$row_format" "$label" "$shown" "$((requests * 1000000 / duration_us))" \
    "$(awk -v u="$p50_us" 'BEGIN { printf "%.3f", u / 1000 }')" \
    "$(awk -v u="$p99_us" 'BEGIN { printf "%.3f", u / 1000 }')" "$cpu_ms" "$((errors + non2xx))")
}

resource_rows=()
sse_rows=()
paced_rows=()
paced=0  # set while the shadow and capture scenarios run: they add the fixed-load points

# Every connection count against one target (whole answers, then streams), then its CPU per
# 1,000 requests over all of them.
load_target() {
  local label=$1 url=$2
  shift 2
  local before after counted=${point_requests[$label]:-0}
  point_pids=("$@")
  before=$(cpu_ticks "$@")
  for conns in "${connections[@]}"; do
    load_point "$label" "$url" "$conns"
    printf "%s\n" "$point_row"
  done
  if ((!paced)); then
    for conns in "${stream_connections[@]}"; do
      load_point "$label" "$url" "$conns" 0 stream
      printf "%s\n" "$point_row"
    done
  fi
  after=$(cpu_ticks "$@")
  cpu_per_thousand=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    -v n="$((point_requests[$label] - counted))" 'BEGIN { printf "%.1f", n ? t / hz * 1000000 / n : 0 }')
}

sse_point() {
  local label=$1 url=$2 line
  line=$(timeout 300 "${load_cpu[@]}" "$build/tarvo-sse-probe" --url "$url" --requests "$sse_requests" \
    --chunks "$sse_chunks" --delay-ms "$sse_delay_ms") || true
  local ttfb_p50=- ttfb_p99=- gap_p50=- gap_p99=- gap_max=- frames_per_read=- requests=0 errors=-
  read_pairs "$line"
  sse_rows+=("$(printf "%-24s %9s %9s %9s %9s %9s %11s %7s" "$label" "$ttfb_p50" "$ttfb_p99" \
    "$gap_p50" "$gap_p99" "$gap_max" "$frames_per_read" "$errors")")
}

# The gateway with the given extra arguments: load, streams, CPU and memory; then stopped.
bench_gateway() {
  local label=$1
  shift
  start_on_free_port "the gateway" /healthz "$tmp/gateway.err" launch_gateway "$@"
  local gateway_pid=$launched_pid idle url="http://127.0.0.1:$started_port$chat_path"
  idle=$(memory_mib "$gateway_pid" VmRSS)
  load_target "$label" "$url" "$gateway_pid"
  if ((paced)); then
    local conns pace_ms
    for conns in "${connections[@]}"; do
      pace_ms=$(((conns * 1000 + offered / 2) / offered))
      ((pace_ms < 1)) && pace_ms=1
      load_point "$label" "$url" "$conns" "$pace_ms"
      paced_rows+=("$point_row")
    done
  fi
  sse_point "$label" "$url"
  resource_rows+=("$(printf "%-24s %14s %12s %12s" "$label" "$cpu_per_thousand" "$idle" \
    "$(memory_mib "$gateway_pid" VmHWM)")")
  gateway_mirrors=$(curl -s --max-time 10 "http://127.0.0.1:$started_port/metrics/mirrors" || true)
  stop "$gateway_pid"
}

# A comparator proxy in front of the mock: bench_proxy NAME ERROR-LOG LAUNCHER; load, streams
# and CPU, then stopped.
bench_proxy() {
  local name=$1
  start_on_free_port "$name" / "$2" "$3"
  local pid=$launched_pid url="http://127.0.0.1:$started_port$chat_path"
  load_target "$name" "$url" "$pid"
  resource_rows+=("$(printf "%-24s %14s %12s %12s" "$name" "$cpu_per_thousand" - -)")
  sse_point "$name" "$url"
  stop "$pid"
}

# A memory figure (VmRSS or VmHWM) summed over a process and its children, in MiB.
tree_memory_mib() {
  local pid=$1 key=$2 all=("$1") child total=0 kib
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do all+=("$child"); done
  for pid in "${all[@]}"; do
    kib=$(awk -v key="$key:" '$1 == key { print $2 }' "/proc/$pid/status" 2>/dev/null) || kib=0
    total=$((total + ${kib:-0}))
  done
  awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }'
}

# Many streams open at once through one proxy: memory_point NAME ERROR-LOG LAUNCHER [ARGS...].
memory_rows=()
memory_point() {
  local name=$1 log=$2 launcher=$3
  shift 3
  start_on_free_port "$name" / "$log" "$launcher" "$@"
  local pid=$launched_pid url="http://127.0.0.1:$started_port$chat_path" idle out line
  idle=$(tree_memory_mib "$pid" VmRSS)
  local body='{"model":"bench","stream":true,"mock":{"chunks":40,"delay_ms":250},'
  body+='"messages":[{"role":"user","content":"Say hello."}]}'
  # Each stream lasts about 10 s: every connection has 6 s to open and finish its first one.
  out=$(TARVO_BENCH_BODY=$body timeout 90 "${load_cpu[@]}" wrk -t 2 -c "$memory_streams" -d 16s \
    --timeout 30s -s bench/chat_post.lua "$url")
  line=$(grep '^result ' <<<"$out") || { echo "bench: wrk gave no result: $out" >&2; exit 1; }
  local requests errors non2xx peak
  read_pairs "$line"
  peak=$(tree_memory_mib "$pid" VmHWM)
  sleep 10
  memory_rows+=("$(printf "%-24s %9s %7s %10s %10s %10s %12s" "$name" "$requests" \
    "$((errors + non2xx))" "$idle" "$peak" "$(tree_memory_mib "$pid" VmRSS)" \
    "$(awk -v p="$peak" -v i="$idle" -v n="$memory_streams" 'BEGIN { printf "%.1f", (p - i) * 1024 / n }')")")
  stop "$pid"
}

# Counts of the last gateway's mirror records: all, answered, shed and stopped at the deadline.
mirror_counts() {
  local all answered shed stopped
  all=$(grep -o '"backend":' <<<"$gateway_mirrors" | wc -l)
  answered=$(grep -o '"status":[0-9]' <<<"$gateway_mirrors" | wc -l)
  shed=$(grep -o '"error":"mirror shed' <<<"$gateway_mirrors" | wc -l)
  stopped=$(grep -o '"error":"mirror stopped' <<<"$gateway_mirrors" | wc -l)
  echo "$all records: $answered answered, $shed shed, $stopped stopped at the deadline"
}

# --- the run -------------------------------------------------------------------------------

start_mock
layout="unpinned (TARVO_BENCH_PIN=0)"
((pinned)) && layout="pinned: wrk, probe and mocks on CPU 0, the proxy alone on CPU 1"
haproxy_version=
wanted haproxy && haproxy_version=", haproxy $(haproxy -v 2>&1 | awk 'NR == 1 { print $3 }')"
echo "tarvo-gateway load benchmark: $(nproc) cores, $layout; ${seconds} s per point, mock" \
  "upstream with $mock_threads thread(s), $(wrk --version 2>&1 | head -n1 | cut -d' ' -f1-2)," \
  "$(nginx -v 2>&1 | cut -d' ' -f3)$haproxy_version"
echo
echo "Whole answers and streams of $stream_frames frames (conns s64) (POST $chat_path, keep-alive;"
echo "latency of the whole answer, ms; CPU: the target's own processes, ms per 1,000 requests)"
printf "$row_format" target conns "req/s" p50 p99 "CPU ms/1k" errors

wanted gateway-shadow && start_mock candidate

# Alternating: every wanted proxy of the main table runs at once, and each point is run against
# them in turn (see TARVO_BENCH_ALTERNATE above).
alternate_labels=()
declare -A alternate_urls alternate_pids
# alternate_start LABEL ERROR-LOG LAUNCHER [ARGS...]: one more proxy for the alternating rounds.
alternate_start() {
  local label=$1
  shift
  start_on_free_port "$label" "$([[ $2 == launch_gateway ]] && echo /healthz || echo /)" "$@"
  alternate_labels+=("$label")
  alternate_urls[$label]="http://127.0.0.1:$started_port$chat_path"
  alternate_pids[$label]=$launched_pid
}
if ((alternate)); then
  wanted nginx && alternate_start nginx "$tmp/nginx/error.log" launch_nginx
  wanted haproxy && alternate_start haproxy "$tmp/haproxy/haproxy.log" launch_haproxy
  wanted gateway && gateway_log=off alternate_start "gateway (off, no capture)" "$tmp/off.err" \
    launch_gateway
  wanted gateway-capture && gateway_log=capture alternate_start "gateway (capture on)" \
    "$tmp/capture.err" launch_gateway --capture "$tmp/main-captures.log"
  wanted gateway-shadow && gateway_log=shadow alternate_start "gateway (shadow)" \
    "$tmp/shadow.err" launch_gateway --candidate "http://127.0.0.1:$candidate_port/v1"
  [[ -n $baseline_gateway ]] && gateway_binary=$baseline_gateway gateway_log=baseline \
    alternate_start "gateway (baseline)" "$tmp/baseline.err" launch_gateway
  for ((round = 1; round <= rounds; round++)); do
    for point in "${connections[@]}" "${stream_connections[@]/#/s}"; do
      for label in "${alternate_labels[@]}"; do
        point_pids=("${alternate_pids[$label]}")
        if [[ $point == s* ]]; then
          load_point "$label" "${alternate_urls[$label]}" "${point#s}" 0 stream
        else
          load_point "$label" "${alternate_urls[$label]}" "$point"
        fi
        printf "%s\n" "$point_row"
      done
    done
  done
  for label in "${alternate_labels[@]}"; do stop "${alternate_pids[$label]}"; done
  rounds_in_a_row=0
else
  rounds_in_a_row=$rounds
fi

# With more than one round, the three targets take turns, so a slow spell of the machine
# falls on all of them; the medians table at the end gives each point's middle reading.
for ((round = 1; round <= rounds_in_a_row; round++)); do
  if wanted direct; then
    direct_url="http://127.0.0.1:$mock_port$chat_path"
    load_target "direct (mock)" "$direct_url" "$mock_pid"
    resource_rows+=("$(printf "%-24s %14s %12s %12s" "direct (mock)" "$cpu_per_thousand" - -)")
    sse_point "direct (mock)" "$direct_url"
  fi

  wanted nginx && bench_proxy nginx "$tmp/nginx/error.log" launch_nginx
  wanted haproxy && bench_proxy haproxy "$tmp/haproxy/haproxy.log" launch_haproxy

  if wanted gateway; then
    bench_gateway "gateway (off, no capture)"
    # Scenarios to come: bench_gateway "<label>" <extra gateway arguments>
  fi
  if wanted gateway-capture; then
    bench_gateway "gateway (capture on)" --capture "$tmp/main-captures.log"
  fi
  if wanted gateway-shadow; then
    bench_gateway "gateway (shadow)" --candidate "http://127.0.0.1:$candidate_port/v1"
  fi

  if [[ -n $baseline_gateway ]]; then
    gateway_binary=$baseline_gateway bench_gateway "gateway (baseline)"
  fi
done

# Capture: the served path at TARVO_BENCH_CAPTURE_CONNECTIONS ("16 64") connections with
# --no-capture and with capture on (a fresh log in the temporary directory). Redaction, sealing
# and the appends run on the blocking pool, so the two should match; the summary says how many
# captures reached the log and how many were dropped (a full backlog is one WARN each).
capture_rows=()
if wanted capture; then
  saved_connections=("${connections[@]}")
  read -r -a connections <<<"${TARVO_BENCH_CAPTURE_CONNECTIONS:-16 64}"
  paced=1
  not_stored=0
  backlog_full=0
  for ((round = 1; round <= rounds; round++)); do
    bench_gateway "capture off"
    bench_gateway "capture on" --capture "$tmp/captures.log"
    not_stored=$((not_stored + $(grep -c 'capture not stored' "$tmp/gateway.err" || true)))
    backlog_full=$((backlog_full + $(grep -c 'capture backlog full' "$tmp/gateway.err" || true)))
  done
  paced=0
  capture_frames=$("$build/tarvo-captures" --stats --key "$tmp/captures.key" "$tmp/captures.log" |
    grep -o '"frames":[0-9]*' | cut -d: -f2) || capture_frames=0
  capture_format="%s requests counted by the load tools, %s captures in the log,"
  capture_format+=" %s not stored (%s for a full backlog)"
  capture_rows+=("$(printf "$capture_format" \
    "$((${point_requests["capture on"]:-0} + sse_requests * rounds))" "$capture_frames" \
    "$not_stored" "$backlog_full")")
  connections=("${saved_connections[@]}")
fi

# Shadow mirroring: the served path must not feel the mirrors, healthy or stuck. Every served
# request goes to the first mock; its copy to a second mock that answers the same way, or to a
# third that reads every request and never answers (mirrors then wait at their deadline while
# the cap of mirrors in flight sheds the rest).
if wanted memory; then
  memory_streams=${TARVO_BENCH_MEMORY_STREAMS:-3000}
  memory_point nginx "$tmp/nginx/error.log" launch_nginx
  memory_point haproxy "$tmp/haproxy/haproxy.log" launch_haproxy
  memory_point gateway "$tmp/gateway.err" launch_gateway
  if [[ -n $baseline_gateway ]]; then
    gateway_binary=$baseline_gateway memory_point "gateway (baseline)" "$tmp/gateway.err" \
      launch_gateway
  fi
fi

mirror_rows=()
if wanted shadow; then
  start_mock healthy
  start_mock hung --default-mock '{"hang":true}'
  mock_idle=1 start_mock idle
  saved_connections=("${connections[@]}")
  connections=("${shadow_connections[@]}")
  paced=1
  for ((round = 1; round <= rounds; round++)); do
    bench_gateway "off (baseline)"
    bench_gateway "shadow, healthy cand." --candidate "http://127.0.0.1:$healthy_port/v1"
    mirror_rows+=("$(printf "%-26s %s" "healthy candidate" "$(mirror_counts)")")
    if [[ -n $baseline_gateway ]]; then
      gateway_binary=$baseline_gateway bench_gateway "shadow, healthy (base)" \
        --candidate "http://127.0.0.1:$healthy_port/v1"
    fi
    bench_gateway "shadow, hung cand." --candidate "http://127.0.0.1:$hung_port/v1"
    mirror_rows+=("$(printf "%-26s %s" "hung candidate" "$(mirror_counts)")")
    bench_gateway "shadow, cand. idle" --candidate "http://127.0.0.1:$idle_port/v1"
    mirror_rows+=("$(printf "%-26s %s" "idle-class candidate" "$(mirror_counts)")")
  done
  paced=0
  connections=("${saved_connections[@]}")
fi

if ((${#paced_rows[@]})); then
  echo
  echo "At a fixed offered load of about $offered requests/s (each connection waits between requests; ms)"
  printf "$row_format" target conns "req/s" p50 p99 errors
  printf "%s\n" "${paced_rows[@]}"
fi
if ((${#sse_rows[@]})); then
  echo
  echo "Streams ($sse_requests requests of $sse_chunks chunks paced ${sse_delay_ms} ms apart; ms)"
  printf "%-24s %9s %9s %9s %9s %9s %11s %7s\n" target "ttfb p50" "ttfb p99" "gap p50" "gap p99" \
    "gap max" frames/read errors
  printf "%s\n" "${sse_rows[@]}"
fi
if ((${#resource_rows[@]})); then
  echo
  echo "Resources (CPU of the target's own processes over all its points, without the mock behind a proxy)"
  printf "%-24s %14s %12s %12s\n" target "CPU ms/1k req" "idle RSS MiB" "peak RSS MiB"
  printf "%s\n" "${resource_rows[@]}"
fi
if ((${#memory_rows[@]})); then
  echo
  echo "$memory_streams streams of 40 frames 250 ms apart at once (RSS of the proxy's processes, MiB;"
  echo "after: 10 s after the load; KiB per stream: the peak's growth over idle per stream)"
  printf "%-24s %9s %7s %10s %10s %10s %12s\n" target completed errors idle peak after \
    "KiB/stream"
  printf "%s\n" "${memory_rows[@]}"
fi
if ((${#mirror_rows[@]})); then
  echo
  echo "Mirrors kept by the shadow gateways (at most 10,000 records each)"
  printf "%s\n" "${mirror_rows[@]}"
fi
if ((rounds > 1 && ${#p99_keys[@]})); then
  echo
  echo "Medians over $rounds rounds (ms; pace 0: flat out, else ms each connection waits)"
  echo "(scorer: the scorer thread's share of CPU ms/1k, off the served path; served: the rest;"
  echo "kernel: the system time in CPU ms/1k)"
  printf "%-24s %6s %6s %8s %9s %9s %10s %7s %7s %7s   %s\n" target conns pace "req/s" p50 "p99" \
    "CPU ms/1k" scorer served kernel "CPU ms/1k of every round"
  median() {
    printf "%s\n" "$@" | sort -n | awk -v scale="$scale" '{ v[NR] = $1 }
      END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.*f", scale ? 3 : 0, m / (scale ? 1000 : 1) }'
  }
  median_decimal() {
    printf "%s\n" "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  for key in "${p99_keys[@]}"; do
    IFS='|' read -r label conns pace_ms <<<"$key"
    read -r -a readings <<<"${p99_samples[$key]}"
    ((${#readings[@]} > 1)) || continue
    read -r -a p50s <<<"${p50_samples[$key]}"
    read -r -a rates <<<"${rate_samples[$key]}"
    read -r -a cpus <<<"${cpu_samples[$key]}"
    read -r -a scorers <<<"${scorer_samples[$key]}"
    read -r -a kernels <<<"${kernel_samples[$key]}"
    served=()
    for i in "${!cpus[@]}"; do
      served+=("$(awk -v c="${cpus[$i]}" -v s="${scorers[$i]}" 'BEGIN { printf "%.1f", c - s }')")
    done
    printf "%-24s %6s %6s %8s %9s %9s %10s %7s %7s %7s   %s\n" "$label" "$conns" "$pace_ms" \
      "$(scale=0 median "${rates[@]}")" "$(scale=1 median "${p50s[@]}")" \
      "$(scale=1 median "${readings[@]}")" "$(median_decimal "${cpus[@]}")" \
      "$(median_decimal "${scorers[@]}")" "$(median_decimal "${served[@]}")" \
      "$(median_decimal "${kernels[@]}")" "${cpus[*]}"
  done
fi
if ((${#capture_rows[@]})); then
  echo
  echo "Captures written by the gateway with capture on"
  printf "%s\n" "${capture_rows[@]}"
fi
