-- wrk script of bench/run.sh: POSTs one chat-completions body of about 1 KB (a whole answer by
-- default; with TARVO_BENCH_STREAM=N the same messages ask for a stream, and the mock upstream
-- sends N frames at once; TARVO_BENCH_BODY replaces the body, e.g. to steer the mock upstream)
-- and prints one line of results that run.sh reads: requests, latency percentiles of whole
-- answers in microseconds, socket errors and answers whose status was not 2xx or 3xx.
-- TARVO_BENCH_PACE_MS, when set, makes every connection wait about that many milliseconds
-- before each request: a fixed offered load instead of as many requests as the target can take.
local messages = '[{"role":"system","content":"You are a careful assistant for a support desk. '
  .. 'Answer in plain English, keep every answer short, name the document you rely on, and say '
  .. 'so when you do not know. Never invent order numbers, prices or dates; ask for them '
  .. 'instead. When the customer writes in another language, answer in that language."},'
  .. '{"role":"user","content":"Hello! I ordered a pair of walking boots three weeks ago and '
  .. 'they have not arrived yet. The tracking page has said that the parcel is at the regional '
  .. 'depot for nine days now. Could you tell me what usually happens in such a case, whether I '
  .. 'should wait a little longer or ask for a replacement, and how long a refund takes if the '
  .. 'parcel is lost? I would also like to know whether I can change the delivery address to my '
  .. 'office, since I am rarely at home during the day. Thank you very much for your help."}]'
local stream = tonumber(os.getenv("TARVO_BENCH_STREAM") or "")
local body = os.getenv("TARVO_BENCH_BODY")
if body == nil or body == "" then
  if stream and stream > 0 then
    body = '{"model":"bench","stream":true,"mock":{"chunks":' .. stream .. '},"messages":'
      .. messages .. '}'
  else
    body = '{"model":"bench","messages":' .. messages .. '}'
  end
end
wrk.method = "POST"
wrk.body = body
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
