// qm4170d's panel: the bus as a table of instruments kept live by the
// service's event stream, the chosen instrument's readings as a chart, and
// its data-logger block with the block's evaluation. It reads the service's
// own API and nothing else, and writes nothing.
"use strict";

// What the page knows; window.panel lets the browser tests (and an engineer
// at the console) look at it.
const panel = {
  instruments: new Map(),  // name → the /api/instruments entry, kept live, and its table row
  chosen: null,            // the instrument in the chart
  span_s: 3600,            // the chart's window up to now; null for a fixed range
  from_ms: null,           // the fixed range, when span_s is null
  to_ms: null,
  series: null,            // the chart's readings: {times, values, lastSeq, loading, pending}
  readingsChart: null,
  loggerChart: null,
  loggerBlock: null,       // the /api/logger answer shown
  lastSeq: null,           // the newest reading had, where the stream resumes
  stream: null,
};
window.panel = panel;

const STATE_WORDS = {up: "online", down: "offline", backoff: "offline, backing off", unknown: "not polled yet"};
const PAGE_LIMIT = 10000;       // the most readings /api/readings gives at once
const STREAM_RETRY_MS = 5000;   // after the service refused the stream (503) or stopped it
const LOGGER_REFRESH_MS = 60000;
const CHART_HEIGHT = 300;

const $ = (selector) => document.querySelector(selector);

async function getJson(url) {
  const response = await fetch(url, {headers: {Accept: "application/json"}});
  const body = await response.json().catch(() => ({}));
  if (!response.ok) {
    const error = new Error(body.error || `${url}: ${response.status} ${response.statusText}`);
    error.status = response.status;
    throw error;
  }
  return body;
}

const seconds = (isoTime) => Date.parse(isoTime) / 1000;  // uPlot's time axis counts seconds

const pad = (n) => String(n).padStart(2, "0");
// Local time as the datetime-local inputs and the table show it.
function localTime(ms, withDate) {
  const t = new Date(ms);
  const clock = `${pad(t.getHours())}:${pad(t.getMinutes())}:${pad(t.getSeconds())}`;
  return withDate ? `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())}T${clock}` : clock;
}

const valueText = (value) => (value === null || value === undefined ? "—" : String(value));
// A figure worked out by the service (a mean, a deviation) to six digits.
const figureText = (value) => (value === null || value === undefined ? "—" : String(Number(value.toPrecision(6))));

// The table ------------------------------------------------------------------

function addRow(instrument) {
  const row = document.createElement("tr");
  row.tabIndex = 0;
  row.dataset.instrument = instrument.name;
  for (const field of ["bus", "name", "address", "state", "value", "unit", "comparator", "time", "status"]) {
    const cell = row.insertCell();
    cell.dataset.field = field;
    if (field === "value") cell.className = "number";
  }
  row.addEventListener("click", () => choose(instrument.name));
  row.addEventListener("keydown", (event) => event.key === "Enter" && choose(instrument.name));
  $("#instruments tbody").append(row);
  return row;
}

function renderRow(instrument) {
  const row = instrument.row;
  const cell = (field) => row.querySelector(`[data-field="${field}"]`);
  row.dataset.state = instrument.state;
  row.classList.toggle("chosen", instrument.name === panel.chosen);
  cell("bus").textContent = instrument.bus;
  cell("name").textContent = instrument.name;
  cell("address").textContent = instrument.address;
  cell("state").textContent = STATE_WORDS[instrument.state] || instrument.state;
  cell("state").title = instrument.since ? `since ${instrument.since}` : "";
  cell("value").textContent = valueText(instrument.value);
  cell("unit").textContent = instrument.unit || "";
  cell("comparator").textContent = instrument.comparator || "";
  cell("time").textContent = instrument.time ? localTime(Date.parse(instrument.time)) : "";
  cell("time").title = instrument.time || "";
  cell("status").textContent = instrument.status ? instrument.status_text || `status ${instrument.status}` : "";
}

// Takes /api/instruments: the table at the first call; afterwards only the
// words for each status (the event stream is the source of states and values,
// the snapshot adds a value only where it is newer than the stream's).
async function loadInstruments() {
  const snapshot = await getJson("/api/instruments");
  $("#site").textContent = snapshot.site;
  document.title = `qm4170d ${snapshot.site}`;
  for (const entry of snapshot.instruments) {
    const known = panel.instruments.get(entry.name);
    if (!known) {
      panel.instruments.set(entry.name, {...entry, row: addRow(entry)});
    } else {
      if (entry.status === known.status) known.status_text = entry.status_text;
      if (entry.seq !== null && (known.seq === null || entry.seq > known.seq)) takeValue(known, entry);
    }
    renderRow(panel.instruments.get(entry.name));
  }
  const seqs = snapshot.instruments.map((entry) => entry.seq).filter((seq) => seq !== null);
  if (seqs.length > 0 && panel.lastSeq === null) panel.lastSeq = Math.max(...seqs);
}

function takeValue(instrument, reading) {
  for (const field of ["value", "unit", "comparator", "time", "seq"]) instrument[field] = reading[field];
}

let statusRefresh = null;
// A state change names its status by number: the words come with the next snapshot.
function refreshStatusTexts() {
  clearTimeout(statusRefresh);
  statusRefresh = setTimeout(() => loadInstruments().catch(showStreamProblem), 200);
}

// The event stream ----------------------------------------------------------

function setStreamState(state, text) {
  const element = $("#stream");
  element.dataset.stream = state;
  element.textContent = text;
}

function showStreamProblem(error) {
  setStreamState("error", error.message);
}

// EventSource reconnects by itself with Last-Event-ID; it gives up only when
// the service answers with an error (503 beyond its cap of streams), and then
// the page opens a new one, resuming after the last reading it had.
function openStream() {
  const url = panel.lastSeq === null ? "/api/events" : `/api/events?after=${panel.lastSeq}`;
  const stream = new EventSource(url);
  panel.stream = stream;
  stream.addEventListener("open", () => setStreamState("live", "live"));
  stream.addEventListener("error", () => {
    if (stream.readyState === EventSource.CLOSED) {
      setStreamState("closed", "the service refused the event stream; trying again");
      setTimeout(openStream, STREAM_RETRY_MS);
    } else {
      setStreamState("reconnecting", "reconnecting…");
    }
  });
  stream.addEventListener("state", (event) => onState(JSON.parse(event.data)));
  stream.addEventListener("reading", (event) => onReading(JSON.parse(event.data)));
}

function onState(change) {
  const instrument = panel.instruments.get(change.instrument);
  if (!instrument) return;
  if (instrument.status !== change.status) {
    instrument.status_text = "";  // the words of the old status no longer fit
    refreshStatusTexts();
  }
  instrument.state = change.state;
  instrument.status = change.status;
  instrument.since = change.time;
  renderRow(instrument);
}

function onReading(reading) {
  panel.lastSeq = Math.max(panel.lastSeq ?? 0, reading.seq);
  const instrument = panel.instruments.get(reading.instrument);
  if (!instrument || reading.quantity !== "value") return;
  takeValue(instrument, reading);
  renderRow(instrument);
  if (reading.instrument === panel.chosen && panel.span_s !== null) extendChart(reading);
}

// The chart of readings -------------------------------------------------------

function chartWidth(element) {
  return Math.max(320, element.clientWidth);
}

function makeReadingsChart(instrument) {
  const element = $("#readings-chart");
  element.replaceChildren();
  panel.readingsChart?.destroy();
  panel.readingsChart = new uPlot({
    width: chartWidth(element),
    height: CHART_HEIGHT,
    series: [{}, {label: `${instrument.name} (${instrument.unit || "no unit"})`, stroke: "#1f6fb2", width: 1.5}],
    axes: [{}, {size: 70}],
  }, [[], []], element);
}

function chosenRange() {
  if (panel.span_s === null) return {from: panel.from_ms, to: panel.to_ms};
  const now = Date.now();
  return {from: now - panel.span_s * 1000, to: now};
}

// Pages through /api/readings until `next` is null; live readings that come
// meanwhile wait and are appended after the stored ones.
async function loadReadings() {
  const name = panel.chosen;
  const series = {times: [], values: [], lastSeq: 0, loading: true, pending: []};
  panel.series = series;
  makeReadingsChart(panel.instruments.get(name));
  const {from, to} = chosenRange();
  const note = $("#readings-note");
  note.textContent = "loading…";
  try {
    let after = null;
    do {
      const query = new URLSearchParams({instrument: name, from, to, limit: PAGE_LIMIT});
      if (after !== null) query.set("after", after);
      const page = await getJson(`/api/readings?${query}`);
      if (panel.series !== series) return;  // another instrument or range was chosen meanwhile
      for (const reading of page.readings) appendReading(series, reading);
      after = page.next;
    } while (after !== null);
  } catch (error) {
    note.textContent = error.message;
    return;
  } finally {
    series.loading = false;
  }
  for (const reading of series.pending) appendReading(series, reading);
  series.pending = [];
  note.textContent = `${series.times.length} readings`;
  drawReadings();
}

function appendReading(series, reading) {
  if (reading.seq <= series.lastSeq) return;
  series.lastSeq = reading.seq;
  series.times.push(seconds(reading.time));
  series.values.push(reading.value);
}

// A live reading of the chosen instrument, and the window moved on to now.
function extendChart(reading) {
  const series = panel.series;
  if (!series) return;
  if (series.loading) {
    series.pending.push(reading);
    return;
  }
  appendReading(series, reading);
  const oldest = (Date.now() / 1000) - panel.span_s;
  let drop = 0;
  while (drop < series.times.length && series.times[drop] < oldest) ++drop;
  series.times.splice(0, drop);
  series.values.splice(0, drop);
  $("#readings-note").textContent = `${series.times.length} readings`;
  drawReadings();
}

function drawReadings() {
  panel.readingsChart.setData([panel.series.times, panel.series.values]);
}

// The time range ------------------------------------------------------------------

function setUpRangeForm() {
  const form = $("#range");
  const custom = () => form.span.value === "custom";
  form.span.addEventListener("change", () => {
    for (const input of [form.from, form.to, form.querySelector("button")]) input.disabled = !custom();
    const {from, to} = chosenRange();
    form.from.value = custom() ? localTime(from, true) : "";
    form.to.value = custom() ? localTime(to, true) : "";
    if (custom()) return;
    panel.span_s = Number(form.span.value);
    loadReadings();
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const from = new Date(form.from.value).getTime();  // the inputs hold local time
    const to = new Date(form.to.value).getTime();
    if (!(from < to)) {
      $("#readings-note").textContent = "the range needs a start before its end";
      return;
    }
    panel.span_s = null;
    panel.from_ms = from;
    panel.to_ms = to;
    loadReadings();
  });
}

// The data logger ----------------------------------------------------------------

let loggerTimer = null;

async function loadLogger() {
  clearTimeout(loggerTimer);
  const instrument = panel.instruments.get(panel.chosen);
  const section = $("#logger");
  section.hidden = instrument.logger_block === null;
  if (section.hidden) return;
  $("#logger-instrument").textContent = instrument.name;
  $("#logger-block").textContent = instrument.logger_block;
  loggerTimer = setTimeout(loadLogger, LOGGER_REFRESH_MS);
  const query = new URLSearchParams({instrument: instrument.name, block: instrument.logger_block});
  try {
    showLogger(await getJson(`/api/logger?${query}`), instrument);
  } catch (error) {
    showLogger(null, instrument);
    $("#logger-note").textContent = error.status === 404 ? "no download of this block is stored yet" : error.message;
  }
}

// The block's values by their place in the block, with its mean and one
// deviation either side as lines.
function showLogger(block, instrument) {
  panel.loggerBlock = block;
  const values = block ? block.values : [];
  const figure = (name) => $(`#logger-figures [data-figure="${name}"]`);
  for (const name of ["minimum", "maximum", "mean", "deviation"]) figure(name).textContent = figureText(block?.[name]);
  figure("count").textContent = String(values.length);
  $("#logger-note").textContent = block ? `downloaded ${block.time}` : "";

  const places = values.map((_, i) => i + 1);
  const at = (offset) => (block.mean === null ? null : block.mean + offset * (block.deviation ?? 0));
  const level = (offset) => values.map(() => at(offset));
  const element = $("#logger-chart");
  element.replaceChildren();
  panel.loggerChart?.destroy();
  const dashed = {stroke: "#b2591f", width: 1, dash: [6, 4], points: {show: false}};
  panel.loggerChart = new uPlot({
    width: chartWidth(element),
    height: CHART_HEIGHT,
    scales: {x: {time: false}},
    series: [
      {label: "value no."},
      {label: `values (${instrument.unit || "no unit"})`, stroke: "#1f6fb2", width: 1.5, points: {show: true}},
      {label: "mean", stroke: "#b2591f", width: 1.5, points: {show: false}},
      {label: "mean + deviation", ...dashed},
      {label: "mean − deviation", ...dashed},
    ],
    axes: [{}, {size: 70}],
  }, values.length ? [places, values, level(0), level(1), level(-1)] : [[], [], [], [], []], element);
}

// Choosing an instrument ----------------------------------------------------------

function choose(name) {
  if (!panel.instruments.has(name)) return;
  panel.chosen = name;
  if (location.hash !== `#${name}`) history.replaceState(null, "", `#${name}`);
  for (const instrument of panel.instruments.values()) renderRow(instrument);
  $("#chosen").textContent = name;
  $("#readings").hidden = false;
  loadReadings();
  loadLogger();
}

function resizeCharts() {
  for (const [chart, element] of [[panel.readingsChart, "#readings-chart"], [panel.loggerChart, "#logger-chart"]]) {
    chart?.setSize({width: chartWidth($(element)), height: CHART_HEIGHT});
  }
}

async function start() {
  setUpRangeForm();
  window.addEventListener("resize", resizeCharts);
  try {
    await loadInstruments();
  } catch (error) {
    showStreamProblem(error);
    return;
  }
  openStream();
  const fromHash = decodeURIComponent(location.hash.slice(1));
  const first = panel.instruments.keys().next().value;  // none on a site without instruments
  choose(panel.instruments.has(fromHash) ? fromHash : first);
}

document.addEventListener("DOMContentLoaded", start);
