// Value forms, rounding, escaping, meters and the live indicator of the console page.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { C } from "./load_console.mjs";

const D = "\u2014";

describe("escape_html", () => {
  const cases = [
    ["plain text is unchanged", "candidate", "candidate"],
    ["ampersand", "a&b", "a&amp;b"],
    ["angle brackets", "<b>", "&lt;b&gt;"],
    ["double quote", 'say "hi"', "say &quot;hi&quot;"],
    ["single quote", "it's", "it&#39;s"],
    ["an existing reference is escaped again", "&lt;", "&amp;lt;"],
    ["a whole tag", `<img src=x onerror="alert('1')">`,
     "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;"],
    ["em dash and ellipsis pass through", "a — b…", "a — b…"],
    ["a number becomes its text", 42, "42"],
  ];
  for (const [name, input, want] of cases) {
    it(name, () => assert.equal(C.escape_html(input), want));
  }
});

describe("round_half_up", () => {
  const cases = [
    [0, 0], [0.4, 0], [0.5, 1], [1.5, 2], [2.5, 3], [2.4999, 2], [57.5, 58],
    [-0.5, 0], [-1.5, -1], [-1.6, -2],
    // binary noise: the decimal half still rounds up
    [0.145 * 100, 15], [1.005 * 1000, 1005], [12345678.5, 12345679],
  ];
  for (const [x, want] of cases) {
    it(`${x} -> ${want}`, () => assert.equal(C.round_half_up(x), want));
  }
});

describe("value forms", () => {
  const cases = [
    // [form, input, locale, expected]
    ["percent", null, undefined, D],
    ["percent", undefined, undefined, D],
    ["percent", "0.5", undefined, D],
    ["percent", 0, undefined, "0%"],
    ["percent", 0.005, undefined, "1%"],
    ["percent", 0.125, undefined, "13%"],
    ["percent", 0.145, undefined, "15%"],
    ["percent", 0.999, undefined, "100%"],
    ["percent", 1.2, undefined, "120%"],
    ["ms", null, undefined, D],
    ["ms", 0, undefined, "0ms"],
    ["ms", 12.5, undefined, "13ms"],
    ["ms", 12.49, undefined, "12ms"],
    ["ms", 12345.4, undefined, "12345ms"],
    ["count", null, "en-US", D],
    ["count", 0, "en-US", "0"],
    ["count", 2.5, "en-US", "3"],
    ["count", 1234.6, "en-US", "1,235"],
    ["count", 1234567, "de-DE", "1.234.567"],
    ["seconds", null, undefined, D],
    ["seconds", 0, undefined, "0.0s"],
    ["seconds", 1.25, undefined, "1.3s"],
    ["seconds", 1.45, undefined, "1.5s"],
    ["seconds", 1.44, undefined, "1.4s"],
    ["seconds", 12, undefined, "12.0s"],
  ];
  const forms = { percent: C.percent_form, ms: C.ms_form, count: C.count_form, seconds: C.seconds_form };
  for (const [form, input, locale, want] of cases) {
    it(`${form}(${JSON.stringify(input)}) -> ${want}`, () => {
      assert.equal(forms[form](input, locale), want);
    });
  }
});

describe("grouped", () => {
  it("groups digits by the given locale and shows a dash for what is not a number", () => {
    assert.equal(C.grouped(1234567, "en-US"), "1,234,567");
    assert.equal(C.grouped(1234567, "de-DE"), "1.234.567");
    assert.equal(C.grouped(999, "en-US"), "999");
    assert.equal(C.grouped(0, "en-US"), "0");
    assert.equal(C.grouped(null), D);
    assert.equal(C.grouped(NaN), D);
  });
});

describe("meter", () => {
  const cases = [
    ["null is an empty track", null, null],
    ["missing is an empty track", undefined, null],
    ["zero is an empty fill, not absent", 0, { width: 0, level: "normal" }],
    ["half", 0.5, { width: 50, level: "normal" }],
    ["just below warm", 0.7499, { width: 74.99, level: "normal" }],
    ["0.75 is warm", 0.75, { width: 75, level: "warm" }],
    ["just below hot", 0.8999, { width: 89.99, level: "warm" }],
    ["0.9 is hot", 0.9, { width: 90, level: "hot" }],
    ["1.2 fills the track and no more", 1.2, { width: 100, level: "hot" }],
    ["a negative reading fills nothing", -0.1, { width: 0, level: "normal" }],
  ];
  for (const [name, input, want] of cases) {
    it(name, () => {
      const got = C.meter(input);
      if (want === null) return assert.equal(got, null);
      assert.equal(got.level, want.level);
      assert.ok(Math.abs(got.width - want.width) < 1e-9, `width ${got.width}`);
    });
  }
});

describe("prefill_hint", () => {
  const cases = [
    [null, ""],
    [undefined, ""],
    [0, "decode-bound — tune bandwidth"],
    [0.3, "decode-bound — tune bandwidth"],
    [0.5, "decode-bound — tune bandwidth"],
    [0.5000001, "prefill-bound — tune chunking"],
    [0.9, "prefill-bound — tune chunking"],
  ];
  for (const [share, want] of cases) {
    it(`${share} -> ${JSON.stringify(want)}`, () => assert.equal(C.prefill_hint(share), want));
  }
});

describe("indicator", () => {
  const cases = [
    [0, "good", "live"],
    [1, "warning", "retrying…"],
    [2, "warning", "retrying…"],
    [3, "warning", "retrying…"],
    [4, "bad", "gateway unreachable"],
    [9, "bad", "gateway unreachable"],
  ];
  for (const [failures, state, text] of cases) {
    it(`${failures} consecutive failures -> ${text}`, () => {
      assert.deepEqual(C.indicator(failures), { state, text });
    });
  }
});
