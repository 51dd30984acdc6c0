// The static document: texts, layout order, initial state, and that it loads nothing else.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { page, script, text_of } from "./load_console.mjs";

const markup = page.replace(/<script>[\s\S]*?<\/script>/, "").replace(/<style>[\s\S]*?<\/style>/, "");
const style = /<style>([\s\S]*?)<\/style>/.exec(page)[1];

describe("console document", () => {
  it("is titled with an em dash", () => {
    assert.match(page, /<title>tarvo — traffic<\/title>/);
    assert.match(page, /<meta charset="utf-8">/);
  });

  it("loads nothing from anywhere else", () => {
    // The one link is an empty inline icon, which keeps the browser from asking for /favicon.ico.
    assert.equal((markup.match(/<link/g) || []).length, 1);
    const rest = markup.replace('<link rel="icon" href="data:,">', "");
    assert.doesNotMatch(rest, /<link|<img|<iframe|<object|<embed|\bsrc=|\bhref=/i);
    assert.doesNotMatch(style, /url\(|@import|@font-face/i);
    assert.doesNotMatch(page, /https?:\/\/|\/\/[a-z0-9.-]+\.[a-z]{2,}\//i);
    assert.equal((page.match(/<script/g) || []).length, 1);
    // the only requests the script makes are its three polls
    assert.equal((script.match(/(?<![.\w])fetch\(/g) || []).length, 1);
    assert.doesNotMatch(script, /XMLHttpRequest|WebSocket|EventSource|sendBeacon|import\(|localStorage|sessionStorage|document\.cookie/);
  });

  it("shows the brand word in two colours, a middle dot and traffic", () => {
    const h1 = /<h1>([\s\S]*?)<\/h1>/.exec(markup)[1];
    assert.match(h1, /^<span class="brand-head">balvo<\/span><span class="brand-tail">rim<\/span> <span class="sep">·<\/span> <span class="sub">traffic<\/span>$/);
    assert.match(style, /h1 \.brand-tail \{ color: var\(--accent\); \}/);
  });

  it("starts with the window text a dash and the indicator connecting", () => {
    assert.match(markup, /<span id="window">—<\/span>/);
    assert.match(markup, /<span id="live-text">connecting…<\/span>/);
    for (const id of ["tiles", "engines", "mirrors", "agreement", "backends", "recent"]) {
      assert.match(markup, new RegExp(`<section id="${id}"[^>]*></section>`), id);
    }
  });

  it("lays out header, introduction, areas and footer from top to bottom", () => {
    const order = [
      "<header>",
      '<p class="intro">',
      '<section id="tiles"',
      "<h2>Engine, right now</h2>",
      '<section id="engines"',
      "<h2>Shadow / candidate</h2>",
      '<section id="mirrors"',
      "<h2>Agreement</h2>",
      '<section id="agreement"',
      "<h2>By backend</h2>",
      '<section id="backends"',
      "<h2>Recent requests</h2>",
      '<section id="recent"',
      "<footer>",
    ];
    const positions = order.map((s) => markup.indexOf(s));
    for (const [i, p] of positions.entries()) assert.ok(p >= 0, `${order[i]} missing`);
    assert.deepEqual(positions, [...positions].sort((a, b) => a - b));
  });

  it("says what the page shows and where it reads from, in its own words", () => {
    const intro = /<p class="intro">([\s\S]*?)<\/p>/.exec(markup)[1];
    assert.equal(text_of(intro), "Every request that crossed this gateway. Token figures come from the " +
      "upstream; where it reported none, that is shown as unreported — never as zero.");
    assert.match(intro, /<b>unreported<\/b>/);
    const footer = /<footer>([\s\S]*?)<\/footer>/.exec(markup)[1];
    assert.equal(text_of(footer), "Reads GET /metrics/requests from this gateway. Nothing leaves the " +
      "machine. Cost is shown only when a rate is configured and usage was actually reported.");
    assert.match(footer, /<code>GET \/metrics\/requests<\/code>/);
  });

  it("names the colours by their meaning", () => {
    const colours = {
      "--good": "#46a758", "--warn": "#e5a00d", "--bad": "#e5484d", "--accent": "#a855f7",
      "--meter": "#0e9bbd", "--meter-warm": "#c2820b", "--meter-hot": "#e0405f", "--plan": "#c2820b",
    };
    for (const [name, value] of Object.entries(colours)) {
      assert.match(style, new RegExp(`${name}: ${value};`), name);
    }
    const uses = [
      [/#live\[data-state="good"\] \.dot \{ background: var\(--good\); \}/, "live dot"],
      [/#live\[data-state="warning"\] \.dot \{ background: var\(--warn\); \}/, "retrying dot"],
      [/#live\[data-state="bad"\] \.dot \{ background: var\(--bad\); \}/, "unreachable dot"],
      [/\.tile-note\.warn, \.note\.warn \{ color: var\(--warn\); \}/, "warning notes"],
      [/\.label\.warn \{ color: var\(--warn\);/, "unreported labels"],
      [/td\.bad \{ color: var\(--bad\); \}/, "error statuses"],
      [/\.label\.mirror \{ color: var\(--accent\);/, "mirror labels"],
      [/\.share-fill \{[^}]*background: var\(--accent\);/, "share bars"],
      [/\.fill \{[^}]*background: var\(--meter\);/, "meter"],
      [/\.fill\.warm \{ background: var\(--meter-warm\); \}/, "warm meter"],
      [/\.fill\.hot \{ background: var\(--meter-hot\); \}/, "hot meter"],
      [/\.plan \{[^}]*border-left: 3px solid var\(--plan\);/, "plan bar"],
    ];
    for (const [re, what] of uses) assert.match(style, re, what);
  });

  it("polls relative to the page with the cache bypassed, every 2000 ms", () => {
    assert.match(script, /fetch\(new URL\(path, document\.baseURI\), \{\s*cache: "no-store",/);
    assert.match(script, /const POLL_INTERVAL_MS = 2000;/);
    assert.match(script, /setInterval\(poll, POLL_INTERVAL_MS\)/);
  });
});
