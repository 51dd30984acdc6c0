// The mirror area: counts, tiles and the failing-candidate warning.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { C, text_of, tiles_of, mirror, reported, unreported } from "./load_console.mjs";

const D = "\u2014";
const EN = "en-US";

describe("summarize_mirrors", () => {
  const cases = [
    {
      name: "only status 200 is OK: 201, 500 and null are not",
      mirrors: [mirror({ status: 200 }), mirror({ status: 201 }), mirror({ status: 500 }),
                mirror({ status: null, error: "upstream candidate unreachable: refused" })],
      want: { n: 4, ok: 1, failed: 1 },
    },
    {
      name: "an empty error text is not a failure",
      mirrors: [mirror({ error: "" }), mirror({ error: null }), mirror({ error: "cut" })],
      want: { failed: 1 },
    },
    {
      name: "a 200 whose body broke is both OK and failed",
      mirrors: [mirror({ status: 200, error: "connection reset" })],
      want: { ok: 1, failed: 1 },
    },
    {
      name: "tokens count reported mirrors only",
      mirrors: [mirror({ metered: reported(3, 4) }), mirror({ metered: unreported(9) })],
      want: { tokens: 7 },
    },
    {
      name: "mean duration",
      mirrors: [mirror({ duration_ms: 1000 }), mirror({ duration_ms: 1001 })],
      want: { mean_ms: 1000.5 },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = C.summarize_mirrors(c.mirrors);
      for (const [k, v] of Object.entries(c.want)) assert.equal(s[k], v, k);
    });
  }
});

describe("mirror_area", () => {
  it("an empty list explains mirroring", () => {
    assert.equal(text_of(C.mirror_area([], EN)),
      "No mirrored traffic. In shadow or canary phase, every request is also sent to the candidate " +
      "— scored, never served.");
  });

  it("healthy mirrors: four tiles, no warning", () => {
    const list = [];
    for (let i = 0; i < 1500; i++) list.push(mirror({ duration_ms: i % 2 ? 12001 : 12000, metered: reported(1, 1) }));
    const html = C.mirror_area(list, EN);
    assert.deepEqual(tiles_of(html), [
      { label: "Mirrored", value: "1,500", note: "sent to the candidate, never served", warn: false },
      { label: "Candidate OK", value: "1,500", note: "all reached", warn: false },
      { label: "Candidate tokens", value: "3,000", note: "reported by the candidate", warn: false },
      // the mean 12000.5 rounds up and is written without grouping
      { label: "Candidate avg", value: "12001 ms", note: "off the client hot path", warn: false },
    ]);
    assert.doesNotMatch(html, /The candidate is failing/);
  });

  it("a failing candidate: warning note on the OK tile and the warning below the tiles", () => {
    const list = [
      mirror({ status: null, error: "upstream candidate unreachable: Couldn't connect", metered: unreported(0) }),
      mirror({ status: null, error: "upstream candidate unreachable: Couldn't connect", metered: unreported(0) }),
      mirror({ status: 201, metered: unreported(3) }),
    ];
    const html = C.mirror_area(list, EN);
    const tiles = tiles_of(html);
    assert.deepEqual(tiles[1], { label: "Candidate OK", value: "0", note: "2 failed to reach the candidate", warn: true });
    assert.deepEqual(tiles[2], { label: "Candidate tokens", value: D, note: "reported by the candidate", warn: false });
    assert.match(html, /<p class="note warn">The candidate is failing\. Shadow mode is gathering no evidence while this persists — a rollout gated on it would never have data to advance on\.<\/p>/);
  });

  it("error texts are never inserted as markup", () => {
    const html = C.mirror_area([mirror({ error: "<b>boom</b>" })], EN);
    assert.doesNotMatch(html, /<b>boom/);
  });
});
