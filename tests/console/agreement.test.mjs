// The agreement area: tiles from /metrics/agreement, the mirror share from the request records,
// the chrF histogram, and plain words before any pair was scored.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { C, text_of, tiles_of, record } from "./load_console.mjs";

const D = "\u2014";
const EN = "en-US";

// A figures document in the endpoint's shape.
function figures(over = {}) {
  return {
    pairs: 4, window: 10000, exact_rate: 0.25, exact_rate_ci: [0.0456, 0.6994],
    chrf: { mean: 71.25, p10: 31.05, p50: 84.95, p90: 100 },
    tool_calls: { pairs: 2, same_rate: 0.5 }, finish_same_rate: 1,
    latency_ratio: { p50: 1.2, p95: 2 }, length_ratio: { p50: 1, p95: 1 },
    candidate_failed: 3, unpaired: 1, unscored: 0, by_cluster: {},
    recent: [{ chrf: 0 }, { chrf: 9.99 }, { chrf: 85 }, { chrf: 100 }],
    ...over,
  };
}

const bars_of = (html) => [...html.matchAll(/<div class="bin-bar" style="height:(\d+)%"><\/div><\/div><span class="bin-count">(\d+)<\/span><span class="bin-label">(\d+)<\/span>/g)]
  .map((m) => ({ height: Number(m[1]), count: Number(m[2]), label: m[3] }));

describe("chrf_bins", () => {
  it("puts scores in ten bins of width 10, 100 in the last, and skips what is not a number", () => {
    const bins = C.chrf_bins([{ chrf: 0 }, { chrf: 9.99 }, { chrf: 10 }, { chrf: 99.9 }, { chrf: 100 },
                              { chrf: null }, {}, null]);
    assert.deepEqual(bins, [2, 1, 0, 0, 0, 0, 0, 0, 0, 2]);
  });
});

describe("mirror_share", () => {
  const cases = [
    ["no records", [], null],
    ["one of four mirrored", [record({ mirrored_to: "candidate" }), record(), record(), record({ mirrored_to: "" })], 0.25],
  ];
  for (const [name, records, want] of cases) {
    it(name, () => assert.equal(C.mirror_share(records), want));
  }
});

describe("agreement_area", () => {
  it("shows the figures as tiles and the recent chrF scores as ten bars", () => {
    const records = [record({ mirrored_to: "candidate" }), record()];
    const html = C.agreement_area(figures(), records, EN);
    assert.deepEqual(tiles_of(html), [
      { label: "Exact match", value: "25%", note: "95% interval 5% to 70% · 4 pairs", warn: false },
      { label: "chrF median", value: "85.0", note: "mean 71.3 · p10 31.1", warn: false },
      { label: "Tool calls agree", value: "50%", note: "2 pairs called tools", warn: false },
      { label: "Candidate failures", value: "3", note: "1 unpaired · 0 unscored", warn: true },
      { label: "Mirror share", value: "50%", note: "of retained requests mirrored", warn: false },
    ]);
    const bars = bars_of(html);
    assert.equal(bars.length, 10);
    assert.deepEqual(bars.map((b) => b.count), [2, 0, 0, 0, 0, 0, 0, 0, 1, 1]);
    assert.deepEqual(bars.map((b) => b.height), [100, 0, 0, 0, 0, 0, 0, 0, 50, 50]);
    assert.deepEqual(bars.map((b) => b.label), ["0", "10", "20", "30", "40", "50", "60", "70", "80", "90"]);
    assert.match(text_of(html), /chrF of the last 4 scored pairs, in bins of 10 from 0 to 100/);
  });

  it("shows dashes, never zeros, for figures it has nothing to compute from", () => {
    const html = C.agreement_area(figures({ tool_calls: { pairs: 0, same_rate: null }, candidate_failed: 0,
                                            exact_rate_ci: null }), [], EN);
    const tiles = tiles_of(html);
    assert.deepEqual(tiles[0].note, `95% interval ${D} to ${D} · 4 pairs`);
    assert.deepEqual(tiles[2], { label: "Tool calls agree", value: D, note: "no tool calls yet", warn: false });
    assert.equal(tiles[3].warn, false);
    assert.equal(tiles[4].value, D);
  });

  it("says plainly when there are no pairs yet, and warns of failures meanwhile", () => {
    const cases = [
      [{ pairs: 0, candidate_failed: 0 }, ""],
      [{ pairs: 0, candidate_failed: 1 }, "1 mirrored request failed at the candidate."],
      [{ pairs: 0, candidate_failed: 2 }, "2 mirrored requests failed at the candidate."],
      [null, ""],
    ];
    for (const [doc, warning] of cases) {
      const html = C.agreement_area(doc, [], EN);
      assert.equal(tiles_of(html).length, 0);
      assert.equal(text_of(html), "No scored pairs yet. A mirrored request is scored once the served answer " +
                                  "and the candidate's both end with a 2xx status." + warning);
    }
  });
});
