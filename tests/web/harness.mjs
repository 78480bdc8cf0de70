// The panel's test bench: simulators and qm4170d of this build in a scratch
// directory, stopped by their pids, and Debian's chromium driven headless by
// playwright-core from web/node_modules.
import {execFile, spawn} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {createInterface} from "node:readline";

export const SKIP = 77;  // CTest's SKIP_RETURN_CODE
export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const repository = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const PLAYWRIGHT = path.join(repository, "web/node_modules/playwright-core/index.mjs");

// What the bench needs and lacks: the browser, its driver, or the panel's
// files beside qm4170d. None missing: null.
export function missingPrerequisite(service) {
  const vendor = path.join(path.dirname(service), "web/vendor/uPlot.iife.min.js");
  const needs = [
    [CHROMIUM, "chromium (apt-get install chromium)"],
    [PLAYWRIGHT, "playwright-core (npm ci --prefix web)"],
    [vendor, "the panel's files beside qm4170d (npm ci --prefix web, then build)"],
  ];
  const missing = needs.find(([file]) => !fs.existsSync(file));
  return missing ? missing[1] : null;
}

// Where CI is set a missing prerequisite fails the test; elsewhere it skips.
export function skipOrFail(what) {
  const inCi = process.env.CI === "true";
  console.log(`${inCi ? "FAIL" : "SKIP"}: ${what} is missing`);
  process.exit(inCi ? 1 : SKIP);
}

// Resolves once `test` holds, checking every `every_ms`; rejects after
// `guard_ms`, a bound against a hang only, saying what it waited for.
export async function eventually(what, test, guard_ms = 10000, every_ms = 100) {
  const end = Date.now() + guard_ms;
  for (;;) {
    const result = await test();
    if (result) return result;
    if (Date.now() > end) throw new Error(`waited ${guard_ms} ms for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, every_ms));
  }
}

// Resolves with the first line of `stream` that matches `pattern`.
function lineMatching(stream, pattern, what, guard_ms) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({input: stream});
    const timer = setTimeout(() => reject(new Error(`waited ${guard_ms} ms for ${what}`)), guard_ms);
    lines.on("line", (line) => {
      const match = line.match(pattern);
      if (!match) return;
      clearTimeout(timer);
      resolve(match);
    });
    lines.on("close", () => reject(new Error(`the program ended before ${what}`)));
  });
}

export class Bench {
  constructor(programs) {
    this.programs = programs;  // {service, sim}
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "qm4170-panel-"));
    this.children = [];
  }

  // A simulator serving `args` on DIR/LINK; resolves once its link is there.
  async simulator(link, args) {
    const device = path.join(this.dir, link);
    const child = spawn(this.programs.sim, ["--link", device, ...args], {stdio: ["ignore", "pipe", "inherit"]});
    this.children.push(child);
    await lineMatching(child.stdout, /./, `the simulator on ${link}`, 10000);
    child.stdout.resume();
    return {child, device};
  }

  // A program run to its end, such as qm4170 setting up an instrument.
  run(program, args) {
    const what = `${path.basename(program)} ${args.join(" ")}`;
    return new Promise((resolve, reject) => execFile(program, args, {timeout: 10000}, (error, stdout, stderr) =>
      error ? reject(new Error(`${what}: ${stderr || error.message}`)) : resolve(stdout)));
  }

  // qm4170d with `toml` as its configuration; resolves with the URL its HTTP
  // server serves on, from its log line.
  async service(toml) {
    const config = path.join(this.dir, "qm4170d.toml");
    fs.writeFileSync(config, toml);
    this.log = path.join(this.dir, "service.log");
    const child = spawn(this.programs.service, ["--config", config], {stdio: ["ignore", "ignore", "pipe"]});
    this.children.push(child);
    const log = fs.createWriteStream(this.log);
    child.stderr.pipe(log);
    const serving = /http: serving on (http:\/\/\S+\/)/;
    const [, url] = await lineMatching(child.stderr, serving, "qm4170d's HTTP server", 15000);
    this.serviceChild = child;
    return url;
  }

  // Headless chromium: a page of `viewport` whose console errors, failed
  // requests and requests beyond `origin` are kept in `problems`.
  async browser(origin, viewport = {width: 1280, height: 900}) {
    const {chromium} = await import(PLAYWRIGHT);
    // Debian's chromium looks for updates and Google's hosts unless told not to.
    this.chromium = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
    const page = await this.chromium.newPage({viewport});
    this.problems = [];
    page.on("console", (message) => message.type() === "error" && this.problems.push(`console: ${message.text()}`));
    page.on("pageerror", (error) => this.problems.push(`page error: ${error.message}`));
    page.on("requestfailed", (request) => {
      // A stream the page itself closes (leaving, reloading) is no fault.
      if (!request.url().includes("/api/events")) this.problems.push(`request failed: ${request.url()}`);
    });
    page.on("request", (request) => {
      const url = request.url();
      if (!url.startsWith(origin) && !url.startsWith("data:")) this.problems.push(`request beyond the service: ${url}`);
    });
    return page;
  }

  // Stops every program by its pid (the browser, qm4170d, the simulators);
  // the scratch directory goes unless `keep`.
  async stop(keep) {
    await this.chromium?.close().catch(() => {});
    for (const child of this.children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const guard = setTimeout(() => child.kill("SIGKILL"), 10000);
      await ended;
      clearTimeout(guard);
    }
    if (!keep) fs.rmSync(this.dir, {recursive: true, force: true});
  }
}
