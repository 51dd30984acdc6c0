// The polling algorithm, driven through a scripted fetch: what counts as a failed poll, what is
// rendered, and how the indicator moves.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { C, record, mirror } from "./load_console.mjs";

// A Response-like answer.
function answer(status, body) {
  return {
    ok: status >= 200 && status < 300,
    status,
    json: async () => {
      if (typeof body === "string") return JSON.parse(body);
      return body;
    },
  };
}
const network_error = () => Promise.reject(new TypeError("Failed to fetch"));

// A scripted gateway: `routes[path]` is an answer, a function returning a promise, or a
// network error. Records what was fetched and rendered.
function harness(routes) {
  const log = { fetched: [], requests: [], mirrors: [], agreement: [], engine: [], indicator: [] };
  const io = {
    fetch(path, timeout_ms) {
      log.fetched.push([path, timeout_ms]);
      const r = routes[path];
      if (r === undefined) return network_error();
      return typeof r === "function" ? r() : Promise.resolve(r);
    },
    show_requests: (x) => log.requests.push(x),
    show_mirrors: (x) => log.mirrors.push(x),
    show_agreement: (doc, records) => log.agreement.push([doc, records]),
    show_engine: (x) => log.engine.push(x),
    show_indicator: (x) => log.indicator.push(x.text),
  };
  return { log, routes, poll: C.make_poller(io) };
}

const healthy = () => ({
  "metrics/requests": answer(200, [record()]),
  "metrics/mirrors": answer(200, [mirror()]),
  "metrics/agreement": answer(200, { pairs: 0 }),
  "metrics/engine": answer(200, { backends: [] }),
});

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}
const settle = () => new Promise((r) => setImmediate(r));

describe("a poll", () => {
  it("fetches the four paths relative to the page, in order, and renders each area", async () => {
    const h = harness(healthy());
    await h.poll();
    assert.deepEqual(h.log.fetched.map(([p]) => p),
                     ["metrics/requests", "metrics/mirrors", "metrics/agreement", "metrics/engine"]);
    for (const [, timeout] of h.log.fetched) assert.ok(timeout > 0);
    assert.deepEqual(h.log.requests, [[record()]]);
    assert.deepEqual(h.log.mirrors, [[mirror()]]);
    // the agreement area gets the records of the same poll, for the mirror share
    assert.deepEqual(h.log.agreement, [[{ pairs: 0 }, [record()]]]);
    assert.deepEqual(h.log.engine, [{ backends: [] }]);
    assert.deepEqual(h.log.indicator, ["live"]);
  });

  const failures = [
    ["request records answered 500", { "metrics/requests": answer(500, "oops") }],
    ["request records answered 304", { "metrics/requests": answer(304, "[]") }],
    ["request records unreachable", { "metrics/requests": network_error }],
    ["request records not JSON", { "metrics/requests": answer(200, "<html>") }],
    ["request records JSON but not an array", { "metrics/requests": answer(200, { records: [] }) }],
  ];
  for (const [name, routes] of failures) {
    it(`fails when ${name}, rendering nothing`, async () => {
      const h = harness({ ...healthy(), ...routes });
      await h.poll();
      assert.deepEqual(h.log.indicator, ["retrying…"]);
      assert.equal(h.log.requests.length + h.log.mirrors.length + h.log.engine.length, 0);
      assert.deepEqual(h.log.fetched.map(([p]) => p), ["metrics/requests"]);
    });
  }

  const mirror_failures = [
    ["unreachable", network_error],
    ["not JSON", answer(200, "not json")],
  ];
  for (const [name, route] of mirror_failures) {
    it(`fails when the mirror records are ${name}, keeping the request areas it rendered`, async () => {
      const h = harness({ ...healthy(), "metrics/mirrors": route });
      await h.poll();
      assert.equal(h.log.requests.length, 1);
      assert.equal(h.log.mirrors.length, 0);
      assert.deepEqual(h.log.indicator, ["retrying…"]);
    });
  }

  it("a mirror status other than 2xx leaves the mirror area alone and the poll succeeds", async () => {
    const h = harness({ ...healthy(), "metrics/mirrors": answer(503, "busy") });
    await h.poll();
    assert.equal(h.log.mirrors.length, 0);
    assert.equal(h.log.engine.length, 1);
    assert.deepEqual(h.log.indicator, ["live"]);
  });

  const engine_failures = [
    ["answers 500", () => answer(500, "x")],
    ["is unreachable", () => network_error],
    ["answers something that is not JSON", () => answer(200, "<html>")],
  ];
  for (const [name, route] of engine_failures) {
    it(`an engine endpoint that ${name} never counts against the gateway`, async () => {
      const h = harness({ ...healthy(), "metrics/engine": route() });
      for (let i = 0; i < 5; i++) await h.poll();
      assert.equal(h.log.engine.length, 0);
      assert.deepEqual(h.log.indicator, ["live", "live", "live", "live", "live"]);
    });
  }

  for (const [name, route] of engine_failures) {
    it(`an agreement endpoint that ${name} leaves its area alone and never counts against the gateway`, async () => {
      const h = harness({ ...healthy(), "metrics/agreement": route() });
      for (let i = 0; i < 3; i++) await h.poll();
      assert.equal(h.log.agreement.length, 0);
      assert.equal(h.log.engine.length, 3);
      assert.deepEqual(h.log.indicator, ["live", "live", "live"]);
    });
  }

  it("an engine area that fails to render never counts against the gateway", async () => {
    const h = harness(healthy());
    const io_poll = C.make_poller({
      fetch: (p) => Promise.resolve(h.routes[p]),
      show_requests() {},
      show_mirrors() {},
      show_engine() { throw new Error("render"); },
      show_indicator: (x) => h.log.indicator.push(x.text),
    });
    await io_poll();
    assert.deepEqual(h.log.indicator, ["live"]);
  });

  it("a slow engine endpoint delays that poll's indicator until it answers", async () => {
    const slow = deferred();
    const h = harness({ ...healthy(), "metrics/engine": () => slow.promise });
    const done = h.poll();
    await settle();
    assert.equal(h.log.requests.length, 1);
    assert.equal(h.log.mirrors.length, 1);
    assert.deepEqual(h.log.indicator, []);
    slow.resolve(answer(200, { backends: [] }));
    await done;
    assert.deepEqual(h.log.indicator, ["live"]);
  });
});

describe("consecutive failures", () => {
  it("three show retrying, the fourth gateway unreachable, the next success live again", async () => {
    const h = harness(healthy());
    await h.poll();
    h.routes["metrics/requests"] = network_error;
    for (let i = 0; i < 5; i++) await h.poll();
    h.routes["metrics/requests"] = answer(200, []);
    await h.poll();
    h.routes["metrics/requests"] = answer(502, "");
    await h.poll();
    assert.deepEqual(h.log.indicator, [
      "live", "retrying…", "retrying…", "retrying…", "gateway unreachable", "gateway unreachable",
      "live", "retrying…",
    ]);
  });

  it("mirror failures count like request failures", async () => {
    const h = harness({ ...healthy(), "metrics/mirrors": network_error });
    for (let i = 0; i < 4; i++) await h.poll();
    assert.deepEqual(h.log.indicator, ["retrying…", "retrying…", "retrying…", "gateway unreachable"]);
  });
});

describe("overlapping polls", () => {
  it("an older answer that arrives late is not rendered over a newer one", async () => {
    const late = deferred();
    const h = harness(healthy());
    h.routes["metrics/requests"] = () => late.promise;
    const first = h.poll();
    h.routes["metrics/requests"] = answer(200, [record({ model: "newer" })]);
    await h.poll();
    late.resolve(answer(200, [record({ model: "older" })]));
    await first;
    assert.deepEqual(h.log.requests.map((rs) => rs[0].model), ["newer"]);
    assert.equal(h.log.mirrors.length, 1);
    assert.deepEqual(h.log.indicator, ["live", "live"]);
  });
});
