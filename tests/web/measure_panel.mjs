// Figures of the panel, not a test: the event stream's latency from a
// reading's commit to the browser's receipt, and qm4170d's CPU (the main
// process and its workers) without a browser and with the panel open.
//
//   node measure_panel.mjs --service PATH --sim PATH [--buses 4] [--instruments 25] [--interval 1] [--seconds 60]
//
// The commit time of a reading is when a reader of the store first sees its
// seq: a Python loop beside the service polls the store every millisecond.
// The browser stamps each reading event as it arrives, before the page's own
// handler, on the same clock (the machine's).
import {spawn} from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {createInterface} from "node:readline";
import {parseArgs} from "node:util";
import {Bench, missingPrerequisite, skipOrFail} from "./harness.mjs";

const {values: options} = parseArgs({options: {
  service: {type: "string"}, sim: {type: "string"},
  buses: {type: "string", default: "4"}, instruments: {type: "string", default: "25"},
  interval: {type: "string", default: "1"}, seconds: {type: "string", default: "60"},
}});
const missing = missingPrerequisite(options.service);
if (missing) skipOrFail(missing);
const buses = Number(options.buses), perBus = Number(options.instruments), seconds = Number(options.seconds);

const bench = new Bench(options);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads each reading's first sighting in the store: "SEQ MS" lines.
const WATCHER = `
import sqlite3, sys, time
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
last = db.execute("SELECT coalesce(max(seq), 0) FROM readings").fetchone()[0]
while True:
    rows = db.execute("SELECT seq FROM readings WHERE seq > ? ORDER BY seq", (last,)).fetchall()
    now = time.time() * 1000
    for (seq,) in rows:
        print(seq, now)
    if rows:
        last = rows[-1][0]
        sys.stdout.flush()
    time.sleep(0.001)
`;

// The CPU seconds of a process and of its children (qm4170d's workers), from /proc.
const TICK_S = 0.01;  // USER_HZ, 100 on Linux
function cpuSeconds(pid) {
  const fields = (p) => {
    const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  };
  const own = (f) => (Number(f[11]) + Number(f[12])) * TICK_S;  // utime, stime
  let workers = 0;
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const f = fields(entry);
      if (Number(f[1]) === pid) workers += own(f);
    } catch {
      // a process that ended meanwhile
    }
  }
  return {main: own(fields(pid)), workers};
}

async function cpuOver(pid, span_s) {
  const before = cpuSeconds(pid);
  await sleep(span_s * 1000);
  const after = cpuSeconds(pid);
  const share = (key) => (100 * (after[key] - before[key]) / span_s).toFixed(1);
  return `main ${share("main")} %, workers ${share("workers")} % of one core`;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

try {
  const busSections = [];
  for (let b = 1; b <= buses; ++b) {
    const addresses = Array.from({length: perBus}, (_, i) => `${Math.floor(i / 16)}:${i % 16}`);
    // A sine inside the input's range: a ramp leaves it after a while, and an
    // instrument over its range slows its bus's rounds.
    const {device} = await bench.simulator(`com${b}`, ["--instruments", addresses.join(","), "--signal", "sine",
                                                      "--level", "50", "--amplitude", "40", "--period", "60"]);
    busSections.push(`[[bus]]\nname = "line${b}"\ndevice = "${device}"\n` + addresses.map((address, i) =>
      `[[bus.instrument]]\nname = "b${b}-i${i}"\naddress = "${address}"\ninterval = ${options.interval}\n`).join(""));
  }
  const store = path.join(bench.dir, "qm4170d.db");
  const origin = await bench.service(`site = "measure"\n[store]\npath = "${store}"\n[http]\nlisten = "127.0.0.1:0"\n` +
                                     busSections.join(""));
  const pid = bench.serviceChild.pid;
  await sleep(5000);  // every instrument up and polled
  console.log(`${buses} buses × ${perBus} instruments every ${options.interval} s`);
  console.log(`qm4170d without a browser over ${seconds} s: ${await cpuOver(pid, seconds)}`);

  const watcher = spawn("python3", ["-c", WATCHER, store], {stdio: ["ignore", "pipe", "inherit"]});
  bench.children.push(watcher);
  const commits = new Map();
  createInterface({input: watcher.stdout}).on("line", (line) => {
    const [seq, ms] = line.split(" ").map(Number);
    commits.set(seq, ms);
  });

  const page = await bench.browser(origin);
  await page.addInitScript(() => {
    window.receipts = [];
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener("reading", (event) =>
          window.receipts.push([Number(event.lastEventId), performance.timeOrigin + performance.now(), event.data]));
      }
    };
  });
  await page.goto(origin);
  await sleep(3000);
  await page.evaluate(() => { window.receipts = []; });
  console.log(`qm4170d with the panel open over ${seconds} s: ${await cpuOver(pid, seconds)}`);
  const receipts = await page.evaluate(() => window.receipts);
  await sleep(200);

  const fromCommit = [], fromReading = [];
  for (const [seq, at, data] of receipts) {
    if (commits.has(seq)) fromCommit.push(at - commits.get(seq));
    fromReading.push(at - Date.parse(JSON.parse(data).time));
  }
  for (const [what, list] of [["commit (first seen by a reader of the store)", fromCommit],
                              ["the reading's own time (its poll)", fromReading]]) {
    list.sort((a, b) => a - b);
    console.log(`latency from ${what} to the browser, ${list.length} readings: ` +
                `p50 ${quantile(list, 0.5).toFixed(1)} ms, p99 ${quantile(list, 0.99).toFixed(1)} ms, ` +
                `max ${list.at(-1).toFixed(1)} ms`);
  }
  console.log(`browser problems: ${bench.problems.length ? bench.problems.join("; ") : "none"}`);
} finally {
  await bench.stop(false);
}
