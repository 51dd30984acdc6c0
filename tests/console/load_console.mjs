// Loads the console page's script without a browser: reads assets/console/index.html, takes its
// one <script> and runs it with node:vm. With no `document` the script only defines its pure
// functions on globalThis.TarvoConsole.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

export const page_path = fileURLToPath(new URL("../../assets/console/index.html", import.meta.url));
export const page = readFileSync(page_path, "utf8");

const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)];
if (scripts.length !== 1) throw new Error(`expected one <script> in the page, found ${scripts.length}`);
export const script = scripts[0][1];

new vm.Script(script, { filename: page_path }).runInThisContext();
export const C = globalThis.TarvoConsole;

const ENTITIES = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'" };

// What a browser would show for a piece of the page's markup: tags dropped, the five
// character references decoded.
export function text_of(html) {
  return html.replace(/<[^>]*>/g, "").replace(/&(amp|lt|gt|quot|#39);/g, (e) => ENTITIES[e]);
}

// The rows of the first <tbody> in some markup, each as the list of its cells' markup.
export function rows_of(html) {
  const body = /<tbody>([\s\S]*?)<\/tbody>/.exec(html);
  if (!body) return [];
  return [...body[1].matchAll(/<tr>([\s\S]*?)<\/tr>/g)].map((row) =>
    [...row[1].matchAll(/<td[^>]*>([\s\S]*?)<\/td>/g)].map((cell) => cell[1]),
  );
}

// The tiles in some markup as { label, value, note, warn }.
export function tiles_of(html) {
  const re = /<div class="tile"><div class="tile-label">([\s\S]*?)<\/div><div class="tile-value">([\s\S]*?)<\/div><div class="tile-note( warn)?">([\s\S]*?)<\/div><\/div>/g;
  return [...html.matchAll(re)].map((m) => ({
    label: text_of(m[1]), value: text_of(m[2]), note: text_of(m[4]), warn: m[3] !== undefined,
  }));
}

// Builders for records in the gateway's JSON shapes.
export function reported(prompt_tokens, completion_tokens) {
  return { kind: "reported", prompt_tokens, completion_tokens };
}
export function unreported(deltas = 0) {
  return { kind: "unreported", deltas };
}
export function record(over = {}) {
  return {
    backend: "incumbent", failed_over: false, mirrored_to: null, reason: "phase off",
    model: "gpt-4o", streaming: false, status: 200, duration_ms: 10, metered: reported(1, 2),
    ...over,
  };
}
export function mirror(over = {}) {
  return {
    backend: "candidate", model: "gpt-4o", status: 200, duration_ms: 10,
    metered: reported(1, 2), error: null, ...over,
  };
}
