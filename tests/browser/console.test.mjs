// The console end to end: the real gateway in front of the mock upstream, real traffic through
// it, and the page in headless Chromium reading what the gateway recorded.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { repo, start_mock, start_gateway, until, free_port } from "./processes.mjs";

const artifacts = path.join(repo, "tests/browser/artifacts");
const D = "\u2014";
const EVIL = `<img src=x onerror="window.__pwned=1">&amp; 'q'`;
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
// Checked on a timer rather than on animation frames, which a page that is not in front (after
// a second page was opened and closed) may not get.
const WAIT = { timeout: 30000, polling: 250 };

// An engine exposition with round figures, so every value on the card is known.
const METRICS = `# TYPE vllm:kv_cache_usage_perc gauge
vllm:kv_cache_usage_perc{model_name="m"} 0.8
vllm:num_requests_running{model_name="m"} 7
vllm:num_requests_waiting{model_name="m"} 1234
vllm:time_to_first_token_seconds_sum{model_name="m"} 1.25
vllm:time_to_first_token_seconds_count{model_name="m"} 10
vllm:inter_token_latency_seconds_sum{model_name="m"} 0.3
vllm:inter_token_latency_seconds_count{model_name="m"} 10
vllm:request_queue_time_seconds_sum{model_name="m"} 0.6
vllm:request_queue_time_seconds_count{model_name="m"} 10
vllm:request_prefill_time_seconds_sum{model_name="m"} 3
vllm:request_prefill_time_seconds_count{model_name="m"} 10
vllm:request_decode_time_seconds_sum{model_name="m"} 7
vllm:request_decode_time_seconds_count{model_name="m"} 10
vllm:e2e_request_latency_seconds_sum{model_name="m"} 24
vllm:e2e_request_latency_seconds_count{model_name="m"} 10
vllm:prefix_cache_queries{model_name="m"} 200
vllm:prefix_cache_hits{model_name="m"} 50
vllm:spec_decode_draft_acceptance_rate{model_name="m"} 0.5
vllm:kv_block_reuse_gap_seconds_sum{model_name="m"} 12.5
vllm:kv_block_reuse_gap_seconds_count{model_name="m"} 5
vllm:request_success_total{finished_reason="stop",model_name="m"} 90
vllm:request_success_total{finished_reason="length",model_name="m"} 8
vllm:request_success_total{finished_reason="abort",model_name="m"} 2
`;

const messages = [{ role: "user", content: "hello there" }];
// The traffic, in order. P = 10 per message, C = chunks of a stream or 1 for a whole answer.
const TRAFFIC = [
  { model: "gpt-4o", messages },
  { model: "gpt-4o", messages, stream: true },
  { model: "gpt-4o-mini", messages, stream: true, mock: { usage: false } },
  { model: "gpt-4o", messages, mock: { status: 500 } },
  { model: EVIL, messages },
  { model: "gpt-4o", messages, stream: true, mock: { cut_after: 1 } },
  { model: "gpt-4o", messages, stream: true, mock: { status: 429 } },
];

let mock;
let candidate;
let gateway;
let browser;
let page;
let prefix;
let records;
let mirrors;
let engine;
let agreement;
const page_requests = [];

const en = (n) => n.toLocaleString("en-US");
const half_up = (x) => Math.floor(Number(x.toPrecision(15)) + 0.5);
const reported = (r) => r.metered?.kind === "reported";
const tokens_of = (r) => (reported(r) ? r.metered.prompt_tokens + r.metered.completion_tokens : 0);

async function get_json(p) {
  const res = await fetch(`${gateway.url}/${p}`);
  assert.equal(res.status, 200, `${p} answered ${res.status}`);
  return res.json();
}

async function chat(body) {
  const res = await fetch(`${gateway.url}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  try {
    await res.text();
  } catch {
    // a stream the upstream cut
  }
  return res.status;
}

// What the page shows, read from the DOM as text.
function read_page() {
  return page.evaluate(() => {
    const text = (el) => el.textContent;
    const tiles = (root) => [...root.querySelectorAll(".tile")].map((t) => ({
      label: text(t.querySelector(".tile-label")),
      value: text(t.querySelector(".tile-value")),
      note: text(t.querySelector(".tile-note")),
      warn: t.querySelector(".tile-note").classList.contains("warn"),
    }));
    const rows = (root) => [...root.querySelectorAll("tbody tr")].map((tr) => [...tr.cells].map(text));
    return {
      window: text(document.getElementById("window")),
      indicator: text(document.getElementById("live-text")),
      tiles: tiles(document.getElementById("tiles")),
      mirror_tiles: tiles(document.getElementById("mirrors")),
      mirror_text: text(document.getElementById("mirrors")),
      backends: rows(document.getElementById("backends")),
      recent: rows(document.getElementById("recent")),
    };
  });
}

before(async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tarvo-console-"));
  const metrics_file = path.join(dir, "metrics.txt");
  writeFileSync(metrics_file, METRICS);
  mock = await start_mock(["--metrics-file", metrics_file]);
  // The candidate answers chat completions like the incumbent, but with a word more, and refuses
  // its metrics: its card is the no-telemetry one, while the incumbent's reads the exposition
  // above.
  candidate = await start_mock(["--metrics-status", "503", "--variant", '{"text":"hello world"}']);
  gateway = await start_gateway(["--upstream", mock.url, "--candidate", `${candidate.url}/v1`, "--no-capture"]);

  for (const [i, body] of TRAFFIC.entries()) {
    await chat(body);
    // a stream's record is written when it finishes: wait for it so the order is fixed
    await until(`record ${i + 1}`, async () => (await get_json("metrics/requests")).length === i + 1);
  }
  await until("all mirrors", async () => (await get_json("metrics/mirrors")).length === TRAFFIC.length);
  // four pairs of 2xx answers: the cut stream and the error statuses are not compared
  await until("all pairs scored", async () => (await get_json("metrics/agreement")).pairs === 4);
  agreement = await get_json("metrics/agreement");
  records = await get_json("metrics/requests");
  mirrors = await get_json("metrics/mirrors");
  engine = await get_json("metrics/engine");

  // A fresh temporary profile comes with every launch.
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS });
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1200, height: 900 } });
  page = await context.newPage();
  page.on("request", (r) => page_requests.push(r.url()));
  await page.goto(`${gateway.url}/`);
  await page.waitForFunction(() => document.getElementById("live-text").textContent === "live", null, WAIT);
  // the engine area fills in the first poll that reaches it
  await page.waitForFunction(() => document.querySelectorAll("#engines .engine").length > 0, null, WAIT)
    .catch(() => {});
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "console-live.png"), fullPage: true });
});

after(async () => {
  await browser?.close();
  prefix?.closeAllConnections();
  prefix?.close();
  await gateway?.kill();
  await mock?.kill();
  await candidate?.kill();
});

test("the gateway recorded the traffic as sent", () => {
  assert.deepEqual(records.map((r) => r.status), [200, 200, 200, 500, 200, 200, 429]);
  assert.deepEqual(records.map((r) => r.streaming), TRAFFIC.map((b) => b.stream === true));
  assert.deepEqual(records.map(reported), [true, true, false, false, true, false, false]);
  assert.ok(records.every((r) => r.mirrored_to === "candidate"));
});

test("the indicator is live, in the good colour", async () => {
  const { indicator } = await read_page();
  assert.equal(indicator, "live");
  const dot = await page.evaluate(() => getComputedStyle(document.querySelector("#live .dot")).backgroundColor);
  assert.equal(dot, "rgb(70, 167, 88)");
});

test("the request tiles", async () => {
  const shown = await read_page();
  const n = records.length;
  const durations = records.map((r) => r.duration_ms).sort((a, b) => a - b);
  const p95 = durations[Math.min(n - 1, Math.floor((n * 95) / 100))];
  assert.equal(shown.window, "7 requests retained");
  assert.deepEqual(shown.tiles, [
    { label: "Requests", value: "7", note: "4 streamed · 7 mirrored", warn: false },
    // 10 prompt tokens per request; 1 completion token whole, 3 streamed
    { label: "Tokens", value: "35", note: "4 requests reported no usage", warn: true },
    { label: "p95 latency", value: `${en(p95)} ms`, note: `${durations[0]} ms fastest`, warn: false },
    // 2 of 7 is 28.6%
    { label: "Errors", value: "2", note: "29% of requests", warn: true },
  ]);
});

test("the per-backend table and the recent requests", async () => {
  const shown = await read_page();
  const sum = records.reduce((s, r) => s + r.duration_ms, 0);
  assert.deepEqual(shown.backends, [["incumbent4 unreported", "", "7", "35", String(half_up(sum / 7))]]);
  const width = await page.evaluate(() => document.querySelector("#backends .share-fill").style.width);
  assert.equal(width, "100%");

  const newest_first = records.slice().reverse();
  assert.deepEqual(shown.recent, newest_first.map((r) => [
    r.model + (r.streaming ? "stream" : ""),
    "incumbent→ candidate",
    r.reason,
    String(r.status),
    reported(r) ? en(tokens_of(r)) : "unreported",
    en(r.duration_ms),
  ]));
  const bad = await page.evaluate(() =>
    [...document.querySelectorAll("#recent tbody tr")].map((tr) => tr.cells[3].classList.contains("bad")));
  assert.deepEqual(bad, newest_first.map((r) => r.status >= 400));
  const red = await page.evaluate(() => getComputedStyle(document.querySelector("#recent td.bad")).color);
  assert.equal(red, "rgb(229, 72, 77)");
});

test("a model name with markup shows literally", async () => {
  const cell = await page.evaluate(() => {
    const row = [...document.querySelectorAll("#recent tbody tr")][2];
    return { text: row.cells[0].textContent, images: document.querySelectorAll("img").length,
             pwned: window.__pwned ?? null };
  });
  assert.deepEqual(cell, { text: EVIL, images: 0, pwned: null });
});

test("the mirror tiles", async () => {
  const shown = await read_page();
  const failed = mirrors.filter((m) => typeof m.error === "string" && m.error !== "").length;
  const ok = mirrors.filter((m) => m.status === 200).length;
  const tokens = mirrors.reduce((s, m) => s + tokens_of(m), 0);
  const mean = mirrors.reduce((s, m) => s + m.duration_ms, 0) / mirrors.length;
  // the candidate saw the same scripted answers: 500 and 429 are not OK, the cut stream failed
  assert.equal(ok, 5);
  assert.equal(failed, 1);
  assert.deepEqual(shown.mirror_tiles, [
    { label: "Mirrored", value: "7", note: "sent to the candidate, never served", warn: false },
    { label: "Candidate OK", value: "5", note: "1 failed to reach the candidate", warn: true },
    { label: "Candidate tokens", value: tokens > 0 ? en(tokens) : D, note: "reported by the candidate", warn: false },
    { label: "Candidate avg", value: `${half_up(mean)} ms`, note: "off the client hot path", warn: false },
  ]);
  assert.match(shown.mirror_text, /The candidate is failing\. Shadow mode is gathering no evidence while this persists — a rollout gated on it would never have data to advance on\./);
});

test("the agreement section sits between the shadow section and the backend table", async () => {
  const shown = await page.evaluate(() => ({
    headings: [...document.querySelectorAll("h2")].map((h) => h.textContent),
    tiles: [...document.querySelectorAll("#agreement .tile")].map((t) => [
      t.querySelector(".tile-label").textContent, t.querySelector(".tile-value").textContent,
      t.querySelector(".tile-note").textContent]),
    bins: [...document.querySelectorAll("#agreement .bin")].map((b) => [
      b.querySelector(".bin-count").textContent, b.querySelector(".bin-bar").style.height]),
    bar: getComputedStyle(document.querySelector("#agreement .bin-bar")).backgroundColor,
  }));
  assert.deepEqual(shown.headings,
                   ["Engine, right now", "Shadow / candidate", "Agreement", "By backend", "Recent requests"]);

  // "hello world" against "hello": never exact, and between 0 and 100
  assert.equal(agreement.exact_rate, 0);
  assert.equal(agreement.candidate_failed, 0);
  const chrf = agreement.chrf.p50;
  assert.ok(chrf > 0 && chrf < 100, String(chrf));
  const pct = (v) => `${half_up(v * 100)}%`;
  const [low, high] = agreement.exact_rate_ci;
  assert.deepEqual(shown.tiles, [
    ["Exact match", "0%", `95% interval ${pct(low)} to ${pct(high)} · 4 pairs`],
    ["chrF median", (half_up(chrf * 10) / 10).toFixed(1),
     `mean ${(half_up(agreement.chrf.mean * 10) / 10).toFixed(1)} · p10 ${(half_up(agreement.chrf.p10 * 10) / 10).toFixed(1)}`],
    ["Tool calls agree", D, "no tool calls yet"],
    ["Candidate failures", "0", "0 unpaired · 0 unscored"],
    ["Mirror share", "100%", "of retained requests mirrored"],
  ]);
  const bins = new Array(10).fill(0);
  for (const p of agreement.recent) bins[Math.min(9, Math.floor(p.chrf / 10))] += 1;
  const largest = Math.max(...bins);
  assert.deepEqual(shown.bins, bins.map((n) => [String(n), `${half_up((n * 100) / largest)}%`]));
  assert.equal(shown.bar, "rgb(168, 85, 247)");
});

test("the engine cards", async () => {
  assert.deepEqual(engine.backends.map((e) => e.backend), ["candidate", "incumbent"]);
  const cards = await page.evaluate(() => [...document.querySelectorAll("#engines .engine")].map((card) => ({
    head: card.querySelector(".engine-head").textContent,
    error: card.querySelector(".engine-error")?.textContent ?? null,
    meters: [...card.querySelectorAll(".meter-row")].map((row) => ({
      text: [...row.children].map((c) => c.textContent).filter((t) => t !== ""),
      fill: row.querySelector(".fill") ? [row.querySelector(".fill").className, row.querySelector(".fill").style.width,
                                         getComputedStyle(row.querySelector(".fill")).backgroundColor] : null,
    })),
    figures: [...card.querySelectorAll(".figures")].map((line) => [...line.children].map((c) => c.textContent)),
    plan: [...card.querySelectorAll(".plan > div")].map((d) => d.textContent),
    plan_bar: card.querySelector(".plan") ? getComputedStyle(card.querySelector(".plan")).borderLeftColor : null,
  })));
  assert.equal(cards.length, 2, "one card per backend (is /metrics/engine served?)");

  const [refused, incumbent] = cards;
  assert.equal(refused.head, "candidateno telemetry");
  assert.equal(refused.error, engine.backends[0].telemetry.error);
  assert.match(refused.error, /\/v1\/metrics returned HTTP 503 Service Unavailable$/);
  assert.deepEqual(refused.meters, []);

  assert.equal(incumbent.head, "incumbent");
  assert.deepEqual(incumbent.meters, [
    { text: ["KV cache", "80%"], fill: ["fill warm", "80%", "rgb(194, 130, 11)"] },
    { text: ["prefill", "30%", "decode-bound — tune bandwidth"], fill: ["fill normal", "30%", "rgb(14, 155, 189)"] },
  ]);
  assert.deepEqual(incumbent.figures, [
    ["running 7", "waiting 1,234", "queued 60ms", "TTFT 125ms", "inter-token 30ms", "end-to-end 2400ms"],
    ["prefix hits 25%", "draft accepted 50%", "truncated 8%", "abandoned 2%", "KV reuse gap 2.5s"],
  ]);
  const texts = engine.backends[1].contradicts_plan;
  assert.equal(texts.length, 2);
  assert.deepEqual(incumbent.plan, ["The deployment disagrees with the plan", ...texts]);
  assert.equal(incumbent.plan_bar, "rgb(194, 130, 11)");
});

test("the page asks for nothing but itself and its four polls", () => {
  const polls = ["metrics/requests", "metrics/mirrors", "metrics/agreement", "metrics/engine"];
  const allowed = new Set(["", ...polls].map((p) => `${gateway.url}/${p}`));
  const others = page_requests.filter((u) => !u.startsWith("data:") && !allowed.has(u));
  assert.deepEqual(others, []);
  for (const p of polls) {
    assert.ok(page_requests.includes(`${gateway.url}/${p}`), p);
  }
});

test("below a path prefix it polls relative to itself and never answers from the cache", async () => {
  // A front server that serves the gateway under /console/ and asks browsers to cache for an
  // hour: a page that used the cache would stop reaching it after its first poll.
  const hits = new Map();
  prefix = http.createServer(async (req, res) => {
    hits.set(req.url, (hits.get(req.url) ?? 0) + 1);
    const m = /^\/console\/(metrics\/(?:requests|mirrors|agreement|engine))?$/.exec(req.url);
    if (!m) {
      res.writeHead(404).end();
      return;
    }
    try {
      const upstream = await fetch(`${gateway.url}/${m[1] ?? ""}`);
      const body = Buffer.from(await upstream.arrayBuffer());
      res.writeHead(upstream.status, { "content-type": upstream.headers.get("content-type"),
                                       "cache-control": "public, max-age=3600" });
      res.end(body);
    } catch {
      res.writeHead(502).end();
    }
  });
  const port = await free_port();
  await new Promise((resolve) => prefix.listen(port, "127.0.0.1", resolve));
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${port}/console/`);
  await other.waitForFunction(() => document.getElementById("live-text").textContent === "live", null, WAIT);
  await until("three polls through the prefix", () => (hits.get("/console/metrics/requests") ?? 0) >= 3,
              { tries: 150 });
  assert.equal(await other.evaluate(() => document.getElementById("window").textContent), "7 requests retained");
  await other.close();
  assert.deepEqual([...hits.keys()].filter((u) => !u.startsWith("/console/")), []);
  assert.ok((hits.get("/console/metrics/mirrors") ?? 0) >= 3);
});

test("when the gateway goes away: retrying…, then gateway unreachable after more than three failures", async () => {
  await page.evaluate(() => {
    window.__indicator = [];
    const el = document.getElementById("live-text");
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) window.__indicator.push(n.textContent);
    }).observe(el, { childList: true });
  });
  await gateway.kill();
  // The observer's list, not the indicator itself: it holds every text the indicator showed.
  await page.waitForFunction(() => window.__indicator.includes("gateway unreachable"), null, WAIT);
  const seen = await page.evaluate(() => window.__indicator);
  const since_live = seen.slice(seen.lastIndexOf("live") + 1);
  const first_unreachable = since_live.indexOf("gateway unreachable");
  assert.deepEqual(since_live.slice(0, first_unreachable + 1),
                   ["retrying…", "retrying…", "retrying…", "gateway unreachable"]);

  const shown = await read_page();
  assert.equal(shown.tiles.length, 4, "what was shown stays shown");
  assert.equal(shown.recent.length, 7);
  const dot = await page.evaluate(() => getComputedStyle(document.querySelector("#live .dot")).backgroundColor);
  assert.equal(dot, "rgb(229, 72, 77)");
  await page.screenshot({ path: path.join(artifacts, "console-unreachable.png") });
});
