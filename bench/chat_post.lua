-- wrk script of bench/run.sh: POSTs one chat-completions body (a whole answer by default;
-- TARVO_BENCH_BODY replaces it, e.g. to steer the mock upstream) and prints one line of
-- results that run.sh reads: requests, latency percentiles of whole answers in microseconds,
-- socket errors and answers whose status was not 2xx or 3xx. TARVO_BENCH_PACE_MS, when set,
-- makes every connection wait about that many milliseconds before each request: a fixed offered
-- load instead of as many requests as the target can take.
wrk.method = "POST"
wrk.body = os.getenv("TARVO_BENCH_BODY")
  or '{"model":"bench","messages":[{"role":"user","content":"Say hello."}]}'
wrk.headers["Content-Type"] = "application/json"

local pace_ms = tonumber(os.getenv("TARVO_BENCH_PACE_MS") or "")
if pace_ms and pace_ms > 0 then
  -- Each wait is drawn evenly between half and one and a half times the pace, so the offered
  -- load is the same on average but the connections do not fall into step: with equal waits,
  -- wrk's millisecond timers released them in bursts, and the bursts' queue set the latency.
  local low = math.floor(pace_ms / 2)
  local high = 2 * pace_ms - low
  function init(args)
    -- every wrk thread has its own Lua state: seed each differently
    math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000003)
  end
  function delay()
    return math.random(low, high)
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "result requests=%d duration_us=%d p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
