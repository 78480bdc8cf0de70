// The panel in a real browser, against qm4170d of this build and simulated
// instruments: one bench, cases in order, the first failure ends the run.
//
//   node panel_test.mjs --service PATH --sim PATH --cli PATH --artifacts DIR
//
// Exits 77 (skipped) when chromium or web/node_modules is missing, unless CI
// is set; leaves DIR/panel.png, the panel as the last case saw it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {parseArgs} from "node:util";
import {Bench, eventually, missingPrerequisite, skipOrFail} from "./harness.mjs";

const {values: options} = parseArgs({options: {
  service: {type: "string"}, sim: {type: "string"}, cli: {type: "string"}, artifacts: {type: "string"},
}});
const missing = missingPrerequisite(options.service);
if (missing) skipOrFail(missing);

// Two buses: line1's instruments see a ramp of 1 mV/s, and oven-temp's data
// logger records each of its readings, downloaded every 2 s; line2's one is
// the instrument that the test unplugs. Its back-off is short, so that it
// turns offline within the test's patience.
const INTERVAL_S = 0.5;
const BACKOFF_CAP_S = 2;
const configuration = (dir) => `
site = "panel-test"
[backoff]
first = "1s"
cap = "${BACKOFF_CAP_S}s"
[store]
path = "${dir}/qm4170d.db"
[http]
listen = "127.0.0.1:0"
[[bus]]
name = "line1"
device = "${dir}/com1"
[[bus.instrument]]
name = "tank-level"
address = "0:1"
interval = ${INTERVAL_S}
read = ["measurement", "comparator"]
[[bus.instrument]]
name = "oven-temp"
address = "0:2"
interval = ${INTERVAL_S}
logger = { block = 1, interval = "2s" }
[[bus]]
name = "line2"
device = "${dir}/com2"
timeout = "0.5s"
[[bus.instrument]]
name = "spare-meter"
address = "0:1"
interval = ${INTERVAL_S}
`;
const NAMES = ["tank-level", "oven-temp", "spare-meter"];

const bench = new Bench(options);
let page, origin, unplugged;

const cell = (name, field) => page.locator(`tr[data-instrument="${name}"] td[data-field="${field}"]`);
const api = async (pathAndQuery) => (await fetch(new URL(pathAndQuery, origin))).json();
// The chart's data as uPlot holds it: [times in seconds, values].
const chartData = () => page.evaluate(() => panel.readingsChart.data.map((column) => Array.from(column)));
// The table as the page shows it: [instrument, state, value] a row.
const tableRows = () => page.locator("#instruments tbody tr").evaluateAll((rows) => rows.map((row) => {
  const value = row.querySelector('[data-field="value"]').textContent;
  return [row.dataset.instrument, row.dataset.state, value];
}));
const chartLoaded = (name) => page.evaluate((n) => panel.chosen === n && panel.series && !panel.series.loading, name);

// The cases, run in this order by the bench below.
const cases = [];
const test = (name, run) => cases.push([name, run]);

test("the page loads with no console error, and asks nothing beyond the service", async () => {
  await page.goto(origin);
  await page.waitForLoadState("load");
  const stream = page.locator("#stream");
  await eventually("the event stream to open", async () => (await stream.getAttribute("data-stream")) === "live");
});

test("the instrument table fills, in the configuration's order, online with values", async () => {
  await eventually("three online instruments with values", async () => {
    const rows = await tableRows();
    return rows.length === 3 && rows.every(([, state, value]) => state === "up" && value !== "—") && rows;
  }).then((rows) => assert.deepEqual(rows.map(([name]) => name), NAMES));
  assert.equal(await cell("tank-level", "unit").textContent(), "mV");
  assert.equal(await cell("tank-level", "state").textContent(), "online");
});

test("a live value follows the simulator's ramp", async () => {
  const value = async () => Number(await cell("tank-level", "value").textContent());
  const first = await value();
  await eventually("tank-level's value to rise", async () => (await value()) > first);
});

test("the chart draws the readings of the last minute and goes on live", async () => {
  await page.locator('tr[data-instrument="tank-level"]').click();
  await eventually("tank-level's chart", () => chartLoaded("tank-level"));
  const stored = await eventually("five readings stored", async () => {
    const {readings} = await api(`/api/readings?instrument=tank-level&from=${Date.now() - 60000}`);
    return readings.length >= 5 && readings;
  });
  const seconds = (reading) => Date.parse(reading.time) / 1000;
  // A reading committed after the chart's load reaches it by the event stream a moment later.
  const missing = async () => {
    const [times] = await chartData();
    return stored.filter((reading) => !times.includes(seconds(reading)));
  };
  await eventually("every stored reading in the chart", async () => (await missing()).length === 0)
    .catch(async (error) => {
      const [first] = await missing();
      assert.fail(`reading ${first.seq} at ${first.time} is not in the chart (${error.message})`);
    });
  const [times, values] = await chartData();
  for (const reading of stored) assert.equal(values[times.indexOf(seconds(reading))], reading.value);
  const newest = seconds(stored.at(-1));
  await eventually("a live reading in the chart", async () => (await chartData())[0].at(-1) > newest);
});

test("a range the user picks shows only its readings", async () => {
  const [times] = await eventually("six seconds of readings in the chart", async () => {
    const [shown] = await chartData();
    return shown.at(-1) - shown[0] >= 6 && [shown];
  });
  // Whole seconds, as the page's inputs take them, inside what the chart had.
  const from = (Math.ceil(times[0]) + 1) * 1000, to = (Math.floor(times.at(-1)) - 1) * 1000;
  await page.selectOption("#range select", "custom");
  // As the input keeps it: Chromium drops zero seconds, and fill() reads the value back.
  const local = async (ms) => (await page.evaluate((t) => localTime(t, true), ms)).replace(/:00$/, "");
  await page.fill('#range input[name="from"]', await local(from));
  await page.fill('#range input[name="to"]', await local(to));
  await page.click("#range button");
  await eventually("the chosen range's chart",
                   () => page.evaluate((f) => panel.from_ms === f && !panel.series.loading, from));
  const stored = (await api(`/api/readings?instrument=tank-level&from=${from}&to=${to}`)).readings;
  assert.ok(stored.length > 0);
  assert.deepEqual((await chartData())[0], stored.map((reading) => Date.parse(reading.time) / 1000));
  await page.selectOption("#range select", "3600");
});

test("the data logger's block is a chart with its minimum, maximum, mean and deviation", async () => {
  const block = await eventually("a download of oven-temp's block 1 with five values", async () => {
    const answer = await api("/api/logger?instrument=oven-temp&block=1");
    return answer.values?.length >= 5 && answer;
  });
  await page.locator('tr[data-instrument="oven-temp"]').click();
  await eventually("the logger's chart", () => page.evaluate(() => panel.loggerBlock !== null));
  const shown = await page.evaluate(() => ({values: Array.from(panel.loggerChart.data[1] ?? [])}));
  assert.deepEqual(shown.values, block.values);
  for (const figure of ["minimum", "maximum", "mean", "deviation"]) {
    const text = await page.locator(`#logger-figures [data-figure="${figure}"]`).textContent();
    assert.equal(text, block[figure] === null ? "—" : String(Number(block[figure].toPrecision(6))), figure);
  }
});

test("an unplugged instrument turns offline within its back-off", async () => {
  unplugged.child.kill("SIGKILL");
  const guard_ms = (INTERVAL_S + 0.5 + BACKOFF_CAP_S) * 1000 + 5000;
  const row = page.locator('tr[data-instrument="spare-meter"]');
  const offline = async () => ["down", "backoff"].includes(await row.getAttribute("data-state"));
  await eventually("spare-meter offline", offline, guard_ms);
  assert.match(await cell("spare-meter", "state").textContent(), /^offline/);
  await eventually("the words of its status", async () => {
    const entry = (await api("/api/instruments")).instruments.find(({name}) => name === "spare-meter");
    return entry.status !== 0 && (await cell("spare-meter", "status").textContent()) === entry.status_text;
  });
  assert.equal(await cell("tank-level", "state").textContent(), "online");
});

test("a screenshot", async () => {
  await eventually("oven-temp's chart", () => chartLoaded("oven-temp"));
  fs.mkdirSync(options.artifacts, {recursive: true});
  await page.screenshot({path: path.join(options.artifacts, "panel.png"), fullPage: true});
});

let passed = 0, failed = 0;
try {
  const line1 = await bench.simulator("com1", ["--instruments", "0:1,0:2", "--signal", "ramp", "--level", "0",
                                               "--amplitude", "1"]);
  await bench.run(options.cli, ["--device", line1.device, "--address", "0:2", "logger", "state", "on"]);
  unplugged = await bench.simulator("com2", ["--instruments", "0:1", "--level", "5"]);
  origin = await bench.service(configuration(bench.dir));
  page = await bench.browser(origin);
  for (const [name, run] of cases) {
    try {
      await run();
      assert.deepEqual(bench.problems, [], "the browser reported problems");
      console.log(`ok ${++passed} - ${name}`);
    } catch (error) {
      console.log(`not ok ${passed + 1} - ${name}\n${error.stack}`);
      failed = 1;
      break;
    }
  }
} catch (error) {
  console.log(`the bench did not start: ${error.stack}`);
  failed = 1;
} finally {
  if (failed && bench.log) console.log(`qm4170d's log (${bench.log}):\n${fs.readFileSync(bench.log, "utf8")}`);
  await bench.stop(failed > 0);
}
console.log(`${passed} passed, ${failed} failed, ${cases.length - passed - failed} skipped`);
process.exit(failed ? 1 : 0);
