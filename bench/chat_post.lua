-- wrk script of bench/run.sh: POSTs one chat-completions body (a whole answer by default;
-- TARVO_BENCH_BODY replaces it, e.g. to steer the mock upstream) and prints one line of
-- results that run.sh reads: requests, latency percentiles of whole answers in microseconds,
-- socket errors and answers whose status was not 2xx or 3xx. TARVO_BENCH_PACE_MS, when set,
-- makes every connection wait that many milliseconds before each request: a fixed offered load
-- instead of as many requests as the target can take.
wrk.method = "POST"
wrk.body = os.getenv("TARVO_BENCH_BODY")
  or '{"model":"bench","messages":[{"role":"user","content":"Say hello."}]}'
wrk.headers["Content-Type"] = "application/json"

local pace_ms = tonumber(os.getenv("TARVO_BENCH_PACE_MS") or "")
if pace_ms and pace_ms > 0 then
  function delay()
    return pace_ms
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "result requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
