// Starting and stopping the real programs for the browser test: the mock upstream and the
// gateway in front of it, on free loopback ports.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = path.resolve(repo, process.env.TARVO_BUILD_DIR ?? "build");

export function program(name) {
  const file = path.join(build, name);
  if (!existsSync(file)) {
    throw new Error(`${file} is missing: build tarvo-gateway and tarvo-mock-upstream first ` +
      "(bash scripts/build.sh, or set TARVO_BUILD_DIR to another build directory)");
  }
  return file;
}

// A child process whose output is kept for the failure message.
class Child {
  constructor(file, args) {
    this.output = "";
    this.proc = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NO_COLOR: "1" } });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on("data", (d) => (this.output += d));
  }

  // Resolves with the first match of `re` in the standard output; rejects if the process ends.
  match_stdout(re) {
    return new Promise((resolve, reject) => {
      let seen = "";
      const on_data = (d) => {
        seen += d;
        const m = re.exec(seen);
        if (m) {
          this.proc.stdout.off("data", on_data);
          resolve(m);
        }
      };
      this.proc.stdout.on("data", on_data);
      this.exited.then(({ code, signal }) =>
        reject(new Error(`exited (${code ?? signal}) before printing ${re}:\n${this.output}`)));
    });
  }

  async kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGKILL");
    return this.exited;
  }
}

export async function free_port() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Waits for `check` to return a truthy value, trying `tries` times `every_ms` apart.
export async function until(what, check, { tries = 100, every_ms = 100 } = {}) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, every_ms));
  }
  throw new Error(`gave up waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

export async function start_mock(args = []) {
  const mock = new Child(program("tarvo-mock-upstream"), ["--port", "0", ...args]);
  const [, port] = await mock.match_stdout(/^listening 127\.0\.0\.1:(\d+)\n/m);
  mock.url = `http://127.0.0.1:${port}`;
  return mock;
}

// The gateway prints its banner before it binds, so readiness is its health check answering.
export async function start_gateway(args) {
  const port = await free_port();
  const gateway = new Child(program("tarvo-gateway"), [...args, "--port", String(port)]);
  gateway.url = `http://127.0.0.1:${port}`;
  await until("the gateway's health check", async () => {
    if (gateway.proc.exitCode !== null) throw new Error(`gateway exited:\n${gateway.output}`);
    const res = await fetch(`${gateway.url}/healthz`);
    return res.status === 200;
  });
  return gateway;
}
