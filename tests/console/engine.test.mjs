// The engine area: one card per backend entry, meters, value forms, plan contradictions.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { C, text_of } from "./load_console.mjs";

const D = "\u2014";
const EN = "en-US";

const FIELDS = ["kv_cache_used", "running", "waiting", "ttft_ms", "itl_ms", "prompt_tokens",
  "generation_tokens", "prefix_hit_rate", "queue_ms", "prefill_ms", "decode_ms", "e2e_ms",
  "finished_stop", "finished_length", "finished_abort", "draft_acceptance", "kv_reuse_gap_s",
  "lora_adapters", "error"];

function telemetry(over = {}) {
  return { ...Object.fromEntries(FIELDS.map((f) => [f, null])), ...over };
}
function derived(over = {}) {
  return { abandon_rate: null, host_memory_used: null, kv_pressure: null, prefill_share: null,
           truncation_rate: null, ...over };
}
function entry(over = {}) {
  return { backend: "candidate", contradicts_plan: [], derived: derived(), telemetry: telemetry(), ...over };
}

// The cards of an engine area, each as its markup.
function cards(html) {
  return html.split('<div class="engine">').slice(1);
}
function meter_rows(card) {
  return [...card.matchAll(/<div class="meter-row">([\s\S]*?)<\/span><\/div>/g)].map((m) => m[1] + "</span>");
}
function figures(card) {
  return [...card.matchAll(/<div class="figures">([\s\S]*?)<\/div>/g)].map((m) =>
    [...m[1].matchAll(/<span>([\s\S]*?) <b>([\s\S]*?)<\/b><\/span>/g)].map((f) => [f[1], text_of(f[2])]));
}

describe("engine_area", () => {
  const empties = [
    ["no entries", { backends: [] }],
    ["a missing array", { host: {}, system: {} }],
    ["a document that is not an object", null],
    ["backends that is not an array", { backends: { candidate: {} } }],
  ];
  for (const [name, doc] of empties) {
    it(`${name}: "No backends configured." in dim type`, () => {
      assert.equal(C.engine_area(doc, EN), '<p class="dim">No backends configured.</p>');
    });
  }

  it("one card per entry, in the document's order", () => {
    const html = C.engine_area({ backends: [entry({ backend: "candidate" }), entry({ backend: "incumbent" })] }, EN);
    assert.deepEqual(cards(html).map((c) => /<b>([^<]*)<\/b>/.exec(c)[1]), ["candidate", "incumbent"]);
  });

  it("an entry with an error shows the no-telemetry card, even with a host memory figure", () => {
    const err = "http://127.0.0.1:9/v1/metrics returned HTTP 404 Not Found";
    const html = C.engine_area({ backends: [entry({
      backend: "incumbent",
      telemetry: telemetry({ error: err }),
      derived: derived({ host_memory_used: 0.97 }),
    })] }, EN);
    const [card] = cards(html);
    assert.match(card, /<b>incumbent<\/b><span class="label">no telemetry<\/span>/);
    assert.equal(text_of(card), `incumbentno telemetry${err}Not an outage on its own — the gateway is ` +
      "still serving. It means this engine publishes no metrics endpoint we can read.");
    assert.doesNotMatch(card, /KV cache|meter-row/);
  });

  it("an error text with markup is shown literally", () => {
    const html = C.engine_area({ backends: [entry({ telemetry: telemetry({ error: "<script>x</script>" }) })] }, EN);
    assert.doesNotMatch(html, /<script>/);
    assert.match(text_of(html), /<script>x<\/script>/);
  });

  it("a full entry: meters, both lines of figures and the plan block", () => {
    const html = C.engine_area({ backends: [entry({
      telemetry: telemetry({
        kv_cache_used: 0.912, running: 12345, waiting: 2.5, queue_ms: 51.5, ttft_ms: 180.49,
        itl_ms: 22.5, e2e_ms: 2400, prefix_hit_rate: 0.145, draft_acceptance: 0.59,
        kv_reuse_gap_s: 1.25,
      }),
      derived: derived({ kv_pressure: true, prefill_share: 0.7, truncation_rate: 0.1, abandon_rate: 0.025 }),
      contradicts_plan: ["first <contradiction>", "second — with a dash"],
    })] }, EN);
    const [card] = cards(html);
    assert.match(card, /<b>candidate<\/b><span class="label warn">KV near full — scheduler is preempting<\/span>/);
    const [kv, prefill] = meter_rows(card);
    assert.equal(text_of(kv), "KV cache91%");
    assert.match(kv, /<div class="fill hot" style="width:91.2/);
    assert.equal(text_of(prefill), "prefill70%prefill-bound — tune chunking");
    assert.deepEqual(figures(card), [
      [["running", "12,345"], ["waiting", "3"], ["queued", "52ms"], ["TTFT", "180ms"],
       ["inter-token", "23ms"], ["end-to-end", "2400ms"]],
      [["prefix hits", "15%"], ["draft accepted", "59%"], ["truncated", "10%"], ["abandoned", "3%"],
       ["KV reuse gap", "1.3s"]],
    ]);
    assert.match(card, /<div class="plan"><div class="plan-head">The deployment disagrees with the plan<\/div><div>first &lt;contradiction&gt;<\/div><div>second — with a dash<\/div><\/div>/);
  });

  it("absent figures are dashes, never 0, and a null meter has no fill at all", () => {
    const [card] = cards(C.engine_area({ backends: [entry()] }, EN));
    const [kv, prefill] = meter_rows(card);
    assert.match(kv, /<div class="track"><\/div>/);
    assert.equal(text_of(kv), `KV cache${D}`);
    assert.match(prefill, /<div class="track"><\/div>/);
    assert.equal(text_of(prefill), `prefill${D}`);
    for (const line of figures(card)) for (const [name, value] of line) assert.equal(value, D, name);
    assert.doesNotMatch(card, /KV near full|class="plan"/);
  });

  const meters = [
    [0.5, "normal", "50%", "50%"],
    [0.75, "warm", "75%", "75%"],
    [0.9, "hot", "90%", "90%"],
    [1.2, "hot", "100%", "120%"],
    [0, "normal", "0%", "0%"],
  ];
  for (const [used, level, width, shown] of meters) {
    it(`kv_cache_used ${used}: ${level} fill of ${width}, shown as ${shown}`, () => {
      const [card] = cards(C.engine_area({ backends: [entry({ telemetry: telemetry({ kv_cache_used: used }) })] }, EN));
      const [kv] = meter_rows(card);
      assert.match(kv, new RegExp(`<div class="fill ${level}" style="width:${width}">`));
      assert.equal(text_of(kv), `KV cache${shown}`);
    });
  }

  const prefill = [
    [0.5, "decode-bound — tune bandwidth"],
    [0.51, "prefill-bound — tune chunking"],
    [null, ""],
  ];
  for (const [share, hint] of prefill) {
    it(`prefill_share ${share} gives the hint ${JSON.stringify(hint)}`, () => {
      const [card] = cards(C.engine_area({ backends: [entry({ derived: derived({ prefill_share: share }) })] }, EN));
      assert.match(meter_rows(card)[1], new RegExp(`<span class="hint">${hint}</span>$`));
    });
  }

  it("keys outside backends are not shown", () => {
    const html = C.engine_area({
      backends: [entry()],
      host: { status: "unavailable", reason: "nvidia-smi not found" },
      system: { cpus: 2, load_1m: 0.5 },
      host_starvation: "the host is at 0.95 load per CPU",
      source: "docs (checked 2026-07-27)",
    }, EN);
    assert.doesNotMatch(html, /nvidia-smi|load per CPU|checked/);
  });
});
