// The request areas: summary counts, p95, tiles, the per-backend table and recent requests.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { C, text_of, rows_of, tiles_of, record, reported, unreported } from "./load_console.mjs";

const D = "\u2014";
const EN = "en-US";

describe("latency", () => {
  const shuffled = (n) => {
    const xs = Array.from({ length: n }, (_, i) => i + 1);
    for (let i = xs.length - 1; i > 0; i--) {
      const j = (i * 7919) % (i + 1);
      [xs[i], xs[j]] = [xs[j], xs[i]];
    }
    return xs;
  };
  const cases = [
    ["one record gives its own duration for both", [42], 42, 42],
    ["two records: position 1", [5, 3], 5, 3],
    ["19 records: position 18", shuffled(19), 19, 1],
    ["20 records: position 19, the largest", shuffled(20), 20, 1],
    ["21 records: position 19", shuffled(21), 20, 1],
    ["100 records: position 95 of the ascending list", shuffled(100), 96, 1],
    ["sorted as numbers, not as texts", [100, 9, 20], 100, 9],
    ["duplicates", [7, 7, 7, 7], 7, 7],
  ];
  for (const [name, durations, p95, fastest] of cases) {
    it(name, () => assert.deepEqual(C.latency(durations), { p95, fastest }));
  }
  it("leaves its input unsorted", () => {
    const xs = [3, 1, 2];
    C.latency(xs);
    assert.deepEqual(xs, [3, 1, 2]);
  });
});

describe("summarize_requests", () => {
  const cases = [
    {
      name: "399 is not an error, 400 is",
      records: [record({ status: 399 }), record({ status: 400 }), record({ status: 200 })],
      want: { n: 3, errors: 1 },
    },
    {
      name: "tokens sum only reported records",
      records: [
        record({ metered: reported(10, 5) }),
        record({ metered: unreported(7) }),
        record({ metered: reported(100, 0) }),
      ],
      want: { tokens: 115, reported: 2, unreported: 1 },
    },
    {
      name: "any kind but reported counts as unreported",
      records: [record({ metered: { kind: "estimated", prompt_tokens: 5, completion_tokens: 5 } }),
                record({ metered: null })],
      want: { tokens: 0, reported: 0, unreported: 2 },
    },
    {
      name: "streamed and mirrored",
      records: [
        record({ streaming: true, mirrored_to: "candidate" }),
        record({ streaming: false, mirrored_to: null }),
        record({ streaming: true, mirrored_to: "" }),
      ],
      want: { streamed: 2, mirrored: 1 },
    },
    {
      name: "p95 and fastest from the durations",
      records: [record({ duration_ms: 30 }), record({ duration_ms: 10 }), record({ duration_ms: 20 })],
      want: { p95: 30, fastest: 10 },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = C.summarize_requests(c.records);
      for (const [k, v] of Object.entries(c.want)) assert.equal(s[k], v, k);
    });
  }
});

describe("request tiles", () => {
  const tiles = (records) => tiles_of(C.request_areas(records, EN).tiles);

  it("shows the four tiles in order with grouped values and plain notes", () => {
    const records = [];
    for (let i = 0; i < 1234; i++) {
      records.push(record({
        streaming: i % 2 === 0,
        mirrored_to: i < 1001 ? "candidate" : null,
        duration_ms: i === 0 ? 5 : 2000,
        metered: reported(1000, 0),
      }));
    }
    assert.deepEqual(tiles(records), [
      { label: "Requests", value: "1,234", note: "617 streamed · 1001 mirrored", warn: false },
      { label: "Tokens", value: "1,234,000", note: "all requests reported usage", warn: false },
      { label: "p95 latency", value: "2,000 ms", note: "5 ms fastest", warn: false },
      { label: "Errors", value: "0", note: "none", warn: false },
    ]);
  });

  const cases = [
    {
      name: "one unreported request, singular",
      records: [record({ metered: unreported(3) }), record({ metered: reported(2, 3) })],
      tokens: { value: "5", note: "1 request reported no usage", warn: true },
    },
    {
      name: "two unreported requests, plural",
      records: [record({ metered: unreported() }), record({ metered: unreported() }), record()],
      tokens: { value: "3", note: "2 requests reported no usage", warn: true },
    },
    {
      name: "nothing reported: the total is a dash, never 0",
      records: [record({ metered: unreported(4) })],
      tokens: { value: D, note: "1 request reported no usage", warn: true },
    },
    {
      name: "a reported zero stays 0",
      records: [record({ metered: reported(0, 0) })],
      tokens: { value: "0", note: "all requests reported usage", warn: false },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const t = tiles(c.records).find((x) => x.label === "Tokens");
      assert.deepEqual({ value: t.value, note: t.note, warn: t.warn }, c.tokens);
    });
  }

  const errors = [
    ["1 of 8 is 12.5%, rounded up", 1, 8, "13% of requests"],
    ["1 of 3", 1, 3, "33% of requests"],
    ["2 of 3", 2, 3, "67% of requests"],
    ["29 of 200 is exactly 14.5%", 29, 200, "15% of requests"],
    ["all", 4, 4, "100% of requests"],
  ];
  for (const [name, bad, n, note] of errors) {
    it(`errors share: ${name}`, () => {
      const records = Array.from({ length: n }, (_, i) => record({ status: i < bad ? 502 : 200 }));
      const t = tiles(records).find((x) => x.label === "Errors");
      assert.deepEqual(t, { label: "Errors", value: String(bad), note, warn: true });
    });
  }
});

describe("group_by_backend", () => {
  it("orders by count, largest first, ties in order of first appearance", () => {
    const names = ["b", "a", "c", "a", "c", "d", "a"].map((backend) => record({ backend }));
    assert.deepEqual(C.group_by_backend(names).map((g) => [g.backend, g.count]),
                     [["a", 3], ["c", 2], ["b", 1], ["d", 1]]);
  });
  it("sums reported tokens, unreported records and durations per backend", () => {
    const groups = C.group_by_backend([
      record({ backend: "incumbent", metered: reported(10, 20), duration_ms: 100 }),
      record({ backend: "candidate", metered: unreported(5), duration_ms: 7 }),
      record({ backend: "incumbent", metered: unreported(1), duration_ms: 301 }),
    ]);
    assert.deepEqual(groups, [
      { backend: "incumbent", count: 2, tokens: 30, unreported: 1, duration_sum: 401 },
      { backend: "candidate", count: 1, tokens: 0, unreported: 1, duration_sum: 7 },
    ]);
  });
});

describe("per-backend table", () => {
  const table = (records) => rows_of(C.request_areas(records, EN).backends);
  const width = (cell) => /width:(\d+)%/.exec(cell)[1];

  it("shows share bars, grouped counts and tokens, and plain whole-number averages", () => {
    const records = [];
    for (let i = 0; i < 3; i++) records.push(record({ backend: "incumbent", duration_ms: 12000 + i, metered: reported(500, 500) }));
    records.push(record({ backend: "candidate", duration_ms: 1, metered: reported(1, 0) }));
    records.push(record({ backend: "candidate", duration_ms: 2, metered: reported(1, 0) }));
    const rows = table(records);
    assert.equal(rows.length, 2);
    assert.deepEqual(rows.map((r) => [text_of(r[0]), width(r[1]), text_of(r[2]), text_of(r[3]), text_of(r[4])]), [
      ["incumbent", "100", "3", "3,000", "12001"],
      // 2 of 3 is 66.67%; 1.5 ms rounds up
      ["candidate", "67", "2", "2", "2"],
    ]);
  });

  it("a backend whose records all report no usage shows a dash and its unreported count", () => {
    const rows = table([
      record({ backend: "candidate", metered: unreported(9) }),
      record({ backend: "candidate", metered: unreported(0) }),
      record({ backend: "incumbent" }),
    ]);
    assert.match(rows[0][0], /<b>candidate<\/b><span class="label warn">2 unreported<\/span>/);
    assert.equal(text_of(rows[0][3]), D);
    assert.doesNotMatch(rows[1][0], /unreported/);
  });

  it("escapes backend names", () => {
    const rows = table([record({ backend: "<i>x</i>" })]);
    assert.match(rows[0][0], /<b>&lt;i&gt;x&lt;\/i&gt;<\/b>/);
  });
});

describe("recent requests", () => {
  it("shows the last 40 records, newest first", () => {
    const records = Array.from({ length: 45 }, (_, i) => record({ model: `m${i}` }));
    const rows = rows_of(C.request_areas(records, EN).recent);
    assert.equal(rows.length, 40);
    assert.equal(text_of(rows[0][0]), "m44");
    assert.equal(text_of(rows[39][0]), "m5");
  });

  it("fewer than 40 records are all shown, newest first", () => {
    const records = [record({ model: "first" }), record({ model: "second" })];
    assert.deepEqual(rows_of(C.request_areas(records, EN).recent).map((r) => text_of(r[0])),
                     ["second", "first"]);
  });

  const cases = [
    {
      name: "a streamed, mirrored, reported record",
      rec: record({ model: "gpt-4o", streaming: true, mirrored_to: "candidate", reason: "shadow: mirror to candidate",
                    status: 200, duration_ms: 1234, metered: reported(1000, 234) }),
      want: ["gpt-4ostream", "incumbent→ candidate", "shadow: mirror to candidate", "200", "1,234", "1,234"],
      bad: false,
    },
    {
      name: "an unreported whole answer with status 399",
      rec: record({ status: 399, metered: unreported(2), duration_ms: 5 }),
      want: ["gpt-4o", "incumbent", "phase off", "399", "unreported", "5"],
      bad: false,
    },
    {
      name: "status 400 is shown in the bad colour, as a plain integer",
      rec: record({ status: 400 }),
      want: ["gpt-4o", "incumbent", "phase off", "400", "3", "10"],
      bad: true,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const [row] = rows_of(C.request_areas([c.rec], EN).recent);
      assert.deepEqual(row.map(text_of), c.want);
      const html = C.request_areas([c.rec], EN).recent;
      assert.equal(/<td class="num bad">/.test(html), c.bad);
      if (c.rec.streaming) assert.match(row[0], /<span class="label">stream<\/span>/);
      if (c.rec.mirrored_to) assert.match(row[1], /<span class="label mirror">→ candidate<\/span>/);
      if (c.rec.metered.kind !== "reported") assert.match(row[4], /<span class="label warn">unreported<\/span>/);
    });
  }

  it("a model name with markup is shown literally, never as markup", () => {
    const evil = `<img src=x onerror="alert('x')">&amp;`;
    const areas = C.request_areas([record({ model: evil, reason: "<b>why</b>", backend: "a'b",
                                            mirrored_to: "<script>" })], EN);
    const [row] = rows_of(areas.recent);
    assert.equal(text_of(row[0]), evil);
    assert.equal(text_of(row[1]), "a'b→ <script>");
    assert.equal(text_of(row[2]), "<b>why</b>");
    for (const area of [areas.recent, areas.backends]) {
      assert.doesNotMatch(area, /<img|<script|<b>why|onerror="/);
    }
  });
});

describe("request_areas", () => {
  it("an empty list clears the tiles and the table and says so in the recent area", () => {
    const a = C.request_areas([], EN);
    assert.equal(a.window, D);
    assert.equal(a.tiles, "");
    assert.equal(a.backends, "");
    assert.equal(text_of(a.recent), "No requests yet. Point a client at this gateway by swapping its " +
      "base_url, and traffic will appear here.");
    assert.match(a.recent, /<code>base_url<\/code>/);
  });

  it("the window text counts the retained records", () => {
    assert.equal(C.request_areas([record()], EN).window, "1 requests retained");
    const many = Array.from({ length: 10000 }, () => record());
    assert.equal(C.request_areas(many, EN).window, "10000 requests retained");
  });
});
