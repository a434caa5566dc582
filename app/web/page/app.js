// The station's dashboard in the browser. Everything the station says is
// put on the page as text (textContent, never markup). The board follows the
// server's event stream: the whole board on connecting, then the parts that
// changed; a stream that drops, stalls (no word for 6 s: the server speaks
// every 2 s) or ends is opened again, and a station started anew is shown
// from its own start.
'use strict';

const stallMs = 6000;
const svgNs = 'http://www.w3.org/2000/svg';

const view = {
  slots: new Map(), // name -> {slot, at (when it came), element}
  records: [],
  run: null,
  lastWord: 0,
  source: null,
  live: false,
  searching: false,
};

function $(id) { return document.getElementById(id); }

function make(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = String(text);
  return element;
}

function number(value, digits) {
  return typeof value === 'number' && isFinite(value) ? value.toFixed(digits) : '–';
}

// ---- the board ---------------------------------------------------------

const busyStates = new Set(['placed', 'programming', 'busy', 'error', 'waiting']);

// What a tile says: its word, its class and its lines.
function tileText(slot, ageSeconds) {
  const verdict = slot.verdict;
  const lines = [];
  let word;
  let kind;
  if (slot.state === 'gone') {
    word = 'BRIDGE GONE';
    kind = 'gone';
    if (verdict) lines.push('last: ' + (verdict.passed ? 'PASS' : 'FAIL') + ' unit ' + verdict.unit);
  } else if (verdict && !busyStates.has(slot.state)) {
    word = verdict.passed ? 'PASS' : 'FAIL';
    kind = verdict.passed ? 'pass' : 'fail';
    lines.push('unit ' + verdict.unit + (verdict.passed ? ' in ' + number(verdict.seconds, 1) + ' s' : '') +
               (verdict.taken_off ? ', taken off' : ''));
    if (verdict.unit_serial) lines.push('unit serial ' + verdict.unit_serial);
    if (!verdict.passed) lines.push({reason: verdict.interrupted ? 'interrupted: ' + verdict.reason : verdict.reason});
  } else {
    kind = slot.state;
    switch (slot.state) {
      case 'programming': {
        word = 'PROGRAMMING';
        lines.push('unit ' + slot.unit);
        let phase = slot.phase + ' ' + slot.done + '/' + slot.total;
        if (typeof slot.left === 'number') {
          phase += ', ' + number(Math.max(0, slot.left - ageSeconds), 1) + ' s left';
        }
        lines.push(phase);
        break;
      }
      case 'placed': word = 'PLACED'; lines.push('unit ' + slot.unit); break;
      case 'waiting': word = 'WAITING'; lines.push('placed; the station is paused'); break;
      case 'busy': word = 'BUSY'; lines.push({reason: slot.reason}); break;
      case 'error': word = 'ERROR'; lines.push({reason: slot.reason}); break;
      case 'empty': word = 'EMPTY'; break;
      default: word = 'STARTING'; kind = 'starting'; break;
    }
  }
  return {word, kind, lines};
}

function drawTile(entry) {
  const slot = entry.slot;
  const age = (Date.now() - entry.at) / 1000;
  const text = tileText(slot, age);
  const tile = entry.element;
  tile.className = 'tile ' + text.kind;
  tile.dataset.state = text.kind;
  tile.dataset.index = String(slot.index);
  const children = [make('div', 'name', slot.name), make('div', 'word', text.word)];
  const serial = slot.serial === null || slot.serial === undefined ? 'no serial' : slot.serial;
  for (const line of text.lines) {
    if (typeof line === 'object') children.push(make('div', 'line reason', line.reason));
    else children.push(make('div', 'line', line));
  }
  if (text.kind === 'programming' && slot.total > 0) {
    const bar = make('div', 'bar');
    const done = make('span');
    done.style.width = Math.min(100, 100 * slot.done / slot.total) + '%';
    bar.appendChild(done);
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', String(slot.total));
    bar.setAttribute('aria-valuenow', String(slot.done));
    children.push(bar);
  }
  children.push(make('div', 'line quiet', 'bridge ' + serial + ' #' + slot.index));
  tile.replaceChildren(...children);
}

function putSlot(slot) {
  let entry = view.slots.get(slot.name);
  if (!entry) {
    const element = make('li', 'tile');
    element.setAttribute('aria-live', 'polite');
    $('board').appendChild(element);
    entry = {element};
    view.slots.set(slot.name, entry);
  }
  entry.slot = slot;
  entry.at = Date.now();
  drawTile(entry);
  $('no-slots').hidden = view.slots.size > 0;
}

// ---- the header ----------------------------------------------------------

function showCounts(counts) {
  $('count-passed').textContent = String(counts.passed);
  $('count-failed').textContent = String(counts.failed);
  $('count-units').textContent = String(counts.units);
  $('count-yield').textContent = typeof counts.yield === 'number' ? number(counts.yield, 1) + ' %' : '–';
  $('count-rate').textContent = typeof counts.per_hour === 'number' ? number(counts.per_hour, 0) : '–';
}

function showAbout(about) {
  const rows = [['Station', about.station], ['Run', about.run], ['Image', about.image],
                ['SHA-256', about.sha256], ['Settings', about.settings_file]];
  const list = [];
  for (const [name, value] of rows) {
    if (value === null || value === undefined) continue;
    const row = make('div');
    row.append(make('dt', null, name), make('dd', null, value));
    list.push(row);
  }
  $('about').replaceChildren(...list);
  const name = about.station ? about.station : 'shfw station';
  $('station-name').textContent = name;
  document.title = name;
}

function showStation(station) {
  // A server of records alone (shfw records serve) has no board.
  view.recordsOnly = station.records_only === true;
  document.querySelectorAll('.station-only').forEach((part) => { part.hidden = view.recordsOnly; });
  if (view.recordsOnly) {
    $('station-name').textContent = 'shfw records';
    document.title = 'shfw records';
  }
  const words = {running: 'RUNNING', paused: 'PAUSED: no new units', closing: 'CLOSING: no more units',
                 records: 'RECORDS'};
  const element = $('run-state');
  element.textContent = words[station.state] || String(station.state).toUpperCase();
  element.className = 'run-state ' + station.state;
  if (station.closing) element.title = station.closing;
  $('controls').hidden = !station.controls;
}

// ---- the charts ----------------------------------------------------------

function svg(tag, attributes) {
  const element = document.createElementNS(svgNs, tag);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  return element;
}

function drawRate(chart) {
  const width = 600;
  const height = 180;
  const left = 36;
  const bottom = 20;
  const perHour = 3600 / chart.bucket_seconds;
  const buckets = chart.buckets.length > 0 ? chart.buckets : [[0, 0]];
  const most = Math.max(1, ...buckets.map(([p, f]) => (p + f) * perHour));
  const step = (width - left) / Math.max(12, buckets.length);
  const scale = (height - bottom - 8) / most;
  const picture = svg('svg', {viewBox: `0 0 ${width} ${height}`, role: 'img',
                              'aria-label': 'units per hour, passed and failed, over the shift'});
  picture.appendChild(svg('line', {x1: left, y1: height - bottom, x2: width, y2: height - bottom, class: 'axis'}));
  const top = svg('text', {x: 0, y: 12});
  top.textContent = String(Math.round(most));
  picture.appendChild(top);
  buckets.forEach(([passed, failed], i) => {
    const x = left + i * step + 1;
    const passedHeight = passed * perHour * scale;
    const failedHeight = failed * perHour * scale;
    const base = height - bottom;
    const title = svg('title', {});
    title.textContent = `${Math.round((passed + failed) * perHour)} units/h: ${passed} passed, ${failed} failed`;
    const group = svg('g', {});
    group.appendChild(title);
    group.appendChild(svg('rect', {x, y: base - passedHeight, width: Math.max(1, step - 2), height: passedHeight, class: 'passed'}));
    group.appendChild(svg('rect', {x, y: base - passedHeight - failedHeight, width: Math.max(1, step - 2), height: failedHeight, class: 'failed'}));
    picture.appendChild(group);
    if (i % 6 === 0) {
      const when = new Date((chart.started + i * chart.bucket_seconds) * 1000);
      const label = svg('text', {x, y: height - 5});
      label.textContent = when.toTimeString().slice(0, 5);
      picture.appendChild(label);
    }
  });
  $('rate-chart').replaceChildren(picture);
  $('bucket-minutes').textContent = String(chart.bucket_seconds / 60);
}

function drawReasons(reasons) {
  const most = Math.max(1, ...reasons.map((r) => r.count));
  const rows = reasons.map((r) => {
    const row = make('li');
    const bar = make('div', 'bar');
    const fill = make('span');
    fill.style.width = (100 * r.count / most) + '%';
    bar.appendChild(fill);
    row.append(make('span', 'reason', r.reason), bar, make('span', 'n', r.count));
    return row;
  });
  $('reasons').replaceChildren(...rows);
  $('no-failures').hidden = reasons.length > 0;
}

// ---- the records -----------------------------------------------------------

function recordRow(record) {
  const row = make('tr');
  // A unit's event has `ok`; a record store's line has `result`.
  const result = typeof record.result === 'string' ? record.result
               : record.ok === true ? 'ok' : record.interrupted ? 'interrupted' : 'failed';
  const words = {ok: 'PASS', failed: 'FAIL', interrupted: 'INTERRUPTED'};
  const cells = [record.ended, record.unit, null, record.slot, record.serial, record.unit_serial,
                 typeof record.seconds === 'number' ? number(record.seconds, 1) : '', record.message];
  cells.forEach((value, i) => {
    const cell = make('td', i === 2 ? 'result-' + result : null,
                      i === 2 ? words[result] : value === null || value === undefined ? '' : value);
    row.appendChild(cell);
  });
  return row;
}

function showRecords(records, said) {
  $('records').replaceChildren(...records.map(recordRow));
  $('records-said').textContent = said;
}

function liveRecords() {
  if (view.searching) return;
  const said = view.records.length === 0 ? (view.recordsOnly ? 'The store holds no record yet.' : 'No unit has ended yet.')
             : 'The last ' + view.records.length + (view.recordsOnly ? ' records of the store.' : ' units of this station.');
  showRecords(view.records, said);
}

let searchTimer = null;
let searchCount = 0;

async function search() {
  const query = $('query').value.trim();
  const result = $('result').value;
  view.searching = query !== '' || result !== '';
  if (!view.searching) { liveRecords(); return; }
  const asked = ++searchCount;
  const parameters = new URLSearchParams({q: query, result, limit: '100'});
  try {
    const response = await fetch('/api/records?' + parameters.toString(), {cache: 'no-store'});
    const body = await response.json();
    if (asked !== searchCount) return;
    if (!response.ok) { showRecords([], 'The search failed: ' + body.error); return; }
    showRecords(body.records, body.matched + (body.matched === 1 ? ' record matches' : ' records match') + (body.matched > body.records.length ? ', the newest ' + body.records.length + ' shown' : '') + '.');
  } catch (error) {
    if (asked === searchCount) showRecords([], 'The search failed: the station does not answer.');
  }
}

// ---- notes -------------------------------------------------------------------

function addNotes(notes) {
  const list = $('notes');
  for (const note of notes) list.prepend(make('li', null, note.text));
  while (list.children.length > 10) list.lastChild.remove();
}

// ---- the stream --------------------------------------------------------------

function whole(state) {
  if (view.run !== null && state.about.run !== view.run) {
    view.slots.clear();
    $('board').replaceChildren();
    $('notes').replaceChildren();
  }
  view.run = state.about.run;
  const names = new Set(state.slots.map((s) => s.name));
  for (const [name, entry] of view.slots) {
    if (!names.has(name)) { entry.element.remove(); view.slots.delete(name); }
  }
  $('no-slots').hidden = state.slots.length > 0;
  state.slots.forEach(putSlot);
  showAbout(state.about);
  showStation(state.station);
  showCounts(state.counts);
  drawRate(state.chart);
  drawReasons(state.chart.reasons);
  view.records = state.records;
  liveRecords();
  $('notes').replaceChildren();
  addNotes(state.notes);
}

function changes(delta) {
  if (delta.about && view.run !== null && delta.about.run !== view.run) { reconnect(); return; }
  if (delta.about) showAbout(delta.about);
  if (delta.station) showStation(delta.station);
  showCounts(delta.counts);
  delta.slots.forEach(putSlot);
  if (delta.chart) { drawRate(delta.chart); drawReasons(delta.chart.reasons); }
  if (delta.records.length > 0) {
    view.records = delta.records.slice().reverse().concat(view.records).slice(0, 20);
    liveRecords();
  }
  addNotes(delta.notes);
}

function setLive(live) {
  view.live = live;
  const element = $('connection');
  element.textContent = live ? 'LIVE' : 'RECONNECTING';
  element.className = 'connection ' + (live ? 'live' : 'offline');
  $('stale').hidden = live;
  document.body.classList.toggle('offline', !live);
}

function heard() { view.lastWord = Date.now(); }

function connect() {
  const source = new EventSource('/api/events');
  view.source = source;
  heard();
  source.addEventListener('state', (event) => {
    heard();
    whole(JSON.parse(event.data));
    setLive(true);
  });
  source.addEventListener('update', (event) => {
    heard();
    if (view.live) changes(JSON.parse(event.data));
  });
  source.addEventListener('alive', heard);
  source.onopen = heard;
  source.onerror = () => {
    setLive(false);
    if (source.readyState === EventSource.CLOSED) setTimeout(reconnect, 1000);
  };
}

function reconnect() {
  if (view.source) view.source.close();
  setLive(false);
  connect();
}

// A stream that says nothing for too long (the server speaks every 2 s) is
// taken for stalled and opened again.
function watch() {
  for (const entry of view.slots.values()) {
    if (entry.slot.state === 'programming') drawTile(entry);
  }
  if (view.source && Date.now() - view.lastWord > stallMs) reconnect();
}

// ---- the controls --------------------------------------------------------------

async function control(action) {
  const token = $('token').value.trim();
  sessionStorage.setItem('shfw-token', token);
  const said = $('control-result');
  try {
    const response = await fetch('/api/' + action, {
      method: 'POST',
      headers: token ? {Authorization: 'Bearer ' + token} : {},
      cache: 'no-store',
    });
    const body = await response.json();
    said.textContent = response.ok ? 'Done: ' + action : 'Refused: ' + body.error;
    said.className = response.ok ? '' : 'refused';
  } catch (error) {
    said.textContent = 'The station does not answer.';
    said.className = 'refused';
  }
}

function start() {
  $('token').value = sessionStorage.getItem('shfw-token') || '';
  $('pause').addEventListener('click', () => control('pause'));
  $('resume').addEventListener('click', () => control('resume'));
  $('end').addEventListener('click', () => control('end'));
  $('search').addEventListener('submit', (event) => { event.preventDefault(); search(); });
  $('query').addEventListener('input', () => { clearTimeout(searchTimer); searchTimer = setTimeout(search, 250); });
  $('result').addEventListener('change', search);
  setLive(false);
  connect();
  setInterval(watch, 1000);
}

document.addEventListener('DOMContentLoaded', start);
