// The station's dashboard in a real browser: Debian's chromium, driven by
// playwright-core (which never downloads a browser of its own), against a
// station on the simulator, whose fixture the test rewrites as an operator
// would (the simulator's plug file). A screenshot of the board in each state
// is kept in the build folder (SHFW_SCREENSHOTS).
//
//   SHFW_PROGRAM=build/dev/shfw SHFW_SCREENSHOTS=DIR node --test tests/web/
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const shfw = process.env.SHFW_PROGRAM || path.join(here, '../../build/dev/shfw');
const shots = process.env.SHFW_SCREENSHOTS || path.join(path.dirname(shfw), 'tests/web/screenshots');
const token = 'line3-supervisor-0123456789abcdef';
// The device texts of the bridges: markup and a terminal's escape sequence,
// which the page must show as the text they are.
const hostile = '<script>window.shfwPwned=1</script><img src=x onerror="window.shfwPwned=2">\x1b[31m';
const block = 512;

function chromiumPath() {
  if (process.env.SHFW_CHROMIUM) return process.env.SHFW_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'}).trim();
    } catch {
      // not this one
    }
  }
  throw new Error('chromium is not on PATH: tools/install-deps installs it (tools/packages.txt)');
}

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// The fixture: a line a bridge attached, with the unit's flash file when a
// unit is on it; replaced in one step.
function plug(dir, lines) {
  fs.writeFileSync(path.join(dir, 'plug.new'), lines.join('\n') + '\n');
  fs.renameSync(path.join(dir, 'plug.new'), path.join(dir, 'plug.txt'));
}

// The station, its JSON events read as they come.
class Station {
  constructor(dir, args) {
    this.events = [];
    this.waiters = [];
    this.errors = '';
    const env = {...process.env, VORTAN_SIM: path.join(dir, 'station.txt'), XDG_RUNTIME_DIR: dir,
                 XDG_STATE_HOME: dir, XDG_CONFIG_HOME: dir};
    delete env.SHFW_DEVICE;
    this.child = spawn(shfw, args, {cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe']});
    let pending = '';
    this.child.stdout.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        if (line.trim() === '') continue;
        this.events.push(JSON.parse(line));
      }
      this.waiters = this.waiters.filter((waiter) => !waiter());
    });
    this.child.stderr.on('data', (chunk) => { this.errors += chunk.toString('utf8'); });
    this.ended = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({code, signal})));
  }

  // The first event for which `test` holds, once it has come (at most `ms`).
  waitFor(test, ms = 30000, what = 'an event') {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms; events: ${JSON.stringify(this.events.slice(-3))}; stderr: ${this.errors}`)), ms);
      const look = () => {
        const found = this.events.find(test);
        if (found) { clearTimeout(timer); resolve(found); return true; }
        return false;
      };
      if (!look()) this.waiters.push(look);
    });
  }

  async stop() {
    this.child.kill('SIGINT');
    return this.ended;
  }
}

// A TCP proxy between the browser and the station, whose connections can be
// stalled: they stay open and carry nothing, as a dead network path does.
class Proxy {
  constructor(port) {
    this.pairs = new Set();
    this.server = net.createServer((client) => {
      const upstream = net.connect(port, '127.0.0.1');
      const pair = {client, upstream, stalled: false};
      this.pairs.add(pair);
      client.on('data', (data) => { if (!pair.stalled) upstream.write(data); });
      upstream.on('data', (data) => { if (!pair.stalled) client.write(data); });
      const end = () => { client.destroy(); upstream.destroy(); this.pairs.delete(pair); };
      client.on('error', end); upstream.on('error', end); client.on('close', end); upstream.on('close', end);
    });
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
  }

  // Every connection open now carries nothing more; new ones do.
  stallAll() { for (const pair of this.pairs) pair.stalled = true; }

  close() {
    for (const pair of this.pairs) { pair.client.destroy(); pair.upstream.destroy(); }
    this.server.close();
  }
}

// One request as a line's own system (or an attacker) would make it: every
// header as given.
function request(url, {method = 'GET', headers = {}, body = ''} = {}) {
  return new Promise((resolve, reject) => {
    const asked = http.request(url, {method, headers: {...headers, 'Content-Length': Buffer.byteLength(body)}}, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, text}));
    });
    asked.on('error', reject);
    asked.end(body);
  });
}

let dir;
let station;
let browser;
let page;
let proxy;
let url;
let pageUrl;

function tile(index) { return page.locator(`#board li[data-index="${index}"]`); }

async function tileShows(index, state, text, ms = 30000) {
  const found = page.locator(`#board li[data-index="${index}"][data-state="${state}"]`);
  await found.waitFor({timeout: ms});
  if (text !== undefined) {
    await page.waitForFunction(([i, s, t]) => {
      const element = document.querySelector(`#board li[data-index="${i}"][data-state="${s}"]`);
      return element !== null && element.textContent.includes(t);
    }, [index, state, text], {timeout: ms});
  }
}

async function shot(name) {
  fs.mkdirSync(shots, {recursive: true});
  await page.screenshot({path: path.join(shots, `${name}.png`), fullPage: false});
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'shfw-web-'));
  // 24 blocks with the wires' timing: a unit's job takes some seconds, long
  // enough to be seen programming.
  fs.writeFileSync(path.join(dir, 'fw.bin'), Buffer.from(Array.from({length: 24 * block}, (_, i) => (i * 7) & 0xff)));
  fs.writeFileSync(path.join(dir, 'token.txt'), token + '\n', {mode: 0o600});
  // Bridge 1's hub refuses the first block: its units fail, with a reason.
  fs.writeFileSync(path.join(dir, 'station.txt'),
                   `dravex = 3\nplug = plug.txt\nbus_timing = yes\nserial = S%d${hostile}\nrefuse@1 = 16 3\n`);
  plug(dir, ['0', '1', '2']);
  station = new Station(dir, ['--json', '--retries', '0', '--report', 'report.jsonl',
                              'station', 'fw.bin', '--stop-after-failures', '0',
                              '--http', '127.0.0.1:0', '--http-token', 'token.txt']);
  const started = await station.waitFor((e) => e.event === 'station' && e.state === 'started', 15000,
                                        'station event');
  url = started.dashboard;
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  await station.waitFor((e) => e.event === 'slot' && e.index === 2, 15000, 'third slot');
  proxy = new Proxy(Number(new URL(url).port));
  pageUrl = `http://127.0.0.1:${await proxy.listen()}/`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'shfw-chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: {width: 1920, height: 1080},
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  page = browser.pages()[0] || await browser.newPage();
  page.on('dialog', (dialog) => dialog.dismiss());
  await page.goto(pageUrl);
  await page.locator('#connection.live').waitFor({timeout: 15000});
});

after(async () => {
  if (browser) await browser.close();
  if (proxy) proxy.close();
  if (station) {
    const end = await station.stop();
    assert.equal(end.code, 130, `the station stopped by SIGINT exits 130; stderr: ${station.errors}`);
  }
});

test('every slot has its tile, empty, its device texts shown as text', async () => {
  await tileShows(0, 'empty');
  await tileShows(2, 'empty');
  await shot('empty');
  const name = await tile(0).locator('.name').textContent();
  assert.equal(name, `S0${hostile} #0`, 'the slot name is the bridge serial as it is, markup and escape included');
  assert.equal(await page.evaluate(() => window.shfwPwned), undefined, 'no markup of a device ran');
  assert.equal(await page.locator('#board script, #board img').count(), 0, 'no element made of a device text');
});

test('a unit placed shows as programming, then PASS with its number', async () => {
  plug(dir, ['0 unit-a.bin', '1', '2']);
  await tileShows(0, 'programming', 'unit 1');
  await shot('programming');
  const done = await station.waitFor((e) => e.event === 'unit' && e.index === 0, 30000, 'unit 1 result');
  assert.equal(done.ok, true, done.message);
  await tileShows(0, 'pass', 'unit 1', 5000);
  assert.equal(await tile(0).locator('.word').textContent(), 'PASS');
  await shot('pass');
});

test('a failing unit shows FAIL with its reason', async () => {
  plug(dir, ['0 unit-a.bin', '1 unit-b.bin', '2']);
  const done = await station.waitFor((e) => e.event === 'unit' && e.index === 1, 30000, 'the failing unit');
  assert.equal(done.ok, false);
  await tileShows(1, 'fail', done.message, 5000);
  assert.equal(await tile(1).locator('.word').textContent(), 'FAIL');
  assert.equal(await tile(1).locator('.reason').textContent(), done.message);
  await page.locator('#reasons li').first().waitFor({timeout: 5000});
  await shot('fail');
});

test('a bridge unplugged shows gone', async () => {
  plug(dir, ['0 unit-a.bin', '1 unit-b.bin']);
  await station.waitFor((e) => e.event === 'slot' && e.state === 'gone' && e.index === 2, 15000, 'slot gone');
  await tileShows(2, 'gone', 'BRIDGE GONE', 5000);
  await shot('gone');
});

test('the records are searched by bridge serial', async () => {
  await page.locator('#query').fill('S1<');
  await page.waitForFunction(() => /1 records? match/.test(document.getElementById('records-said').textContent),
                             null, {timeout: 5000});
  assert.equal(await page.locator('#records tr').count(), 1);
  assert.equal(await page.locator('#records td.result-failed').textContent(), 'FAIL');
  const found = JSON.parse((await request(url + 'api/records?q=' + encodeURIComponent('S0<'))).text);
  assert.deepEqual(found.records.map((r) => r.unit), [1]);
  await page.locator('#query').fill('');
});

test('a stalled connection recovers by itself, with what happened meanwhile', async () => {
  plug(dir, ['0', '1 unit-b.bin']);
  await station.waitFor((e) => e.event === 'removed' && e.index === 0, 15000, 'unit a taken off');
  await tileShows(0, 'pass', 'taken off', 5000);
  proxy.stallAll();
  plug(dir, ['0 unit-c.bin', '1 unit-b.bin']);
  await station.waitFor((e) => e.event === 'unit' && e.index === 0 && e.unit === 3, 30000, 'unit 3 result');
  // Only a new connection can bring unit 3: the stalled one carries nothing.
  await tileShows(0, 'pass', 'unit 3', 20000);
  await page.locator('#connection.live').waitFor({timeout: 5000});
});

test('the server checks the Host, sends a strict policy and serves JSON', async () => {
  const home = await request(url);
  assert.equal(home.status, 200);
  const policy = home.headers['content-security-policy'];
  assert.match(policy, /default-src 'self'/);
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
  assert.equal(home.headers['x-content-type-options'], 'nosniff');
  const rebound = await request(url + 'api/state', {headers: {Host: 'attacker.example:80'}});
  assert.equal(rebound.status, 403, 'a name that is not this machine\'s is refused');
  const state = JSON.parse((await request(url + 'api/state')).text);
  assert.equal(state.slots.length, 3);
  assert.equal(state.counts.passed, 2);
  assert.equal(state.station.controls, true);
  const bad = await request(url + 'api/records?limit=100000');
  assert.equal(bad.status, 400);
});

test('a control without the token is refused; with it the station pauses', async () => {
  await page.locator('#token').fill('');
  await page.locator('#pause').click();
  await page.waitForFunction(() => document.getElementById('control-result').textContent.startsWith('Refused'),
                             null, {timeout: 5000});
  await station.waitFor((e) => e.event === 'notice' && /refused to pause/.test(e.message), 5000, 'the refusal said');
  const cases = [
    {what: 'a wrong token', headers: {Authorization: 'Bearer ' + token.replace('0', '1')}},
    {what: 'another site', headers: {Authorization: 'Bearer ' + token, Origin: 'http://attacker.example'}},
    {what: 'a plain form', headers: {Authorization: 'Bearer ' + token, 'Content-Type': 'application/x-www-form-urlencoded'}, body: 'a=1'},
    {what: 'a token in a cookie', headers: {Cookie: 'token=' + token}},
  ];
  for (const {what, headers, body} of cases) {
    const answer = await request(url + 'api/pause', {method: 'POST', headers, body});
    assert.equal(answer.status, 403, what);
  }
  const state = JSON.parse((await request(url + 'api/state')).text);
  assert.equal(state.station.state, 'running', 'no refused control paused it');

  await page.locator('#token').fill(token);
  await page.locator('#pause').click();
  await station.waitFor((e) => e.event === 'station' && e.state === 'paused', 5000, 'paused');
  await page.locator('#run-state.paused').waitFor({timeout: 5000});
  plug(dir, ['0', '1 unit-b.bin']);
  await station.waitFor((e) => e.event === 'removed' && e.index === 0 && e.unit === 3, 15000, 'unit 3 off');
  plug(dir, ['0 unit-d.bin', '1 unit-b.bin']);
  await tileShows(0, 'waiting', 'paused', 15000);
  await shot('paused');
  await page.locator('#resume').click();
  await tileShows(0, 'programming', 'unit', 15000);
  await station.waitFor((e) => e.event === 'unit' && e.index === 0 && e.unit === 4, 30000, 'unit 4 after resume');
});

test('browsers that stop reading hold up neither the station nor the others', async () => {
  const port = Number(new URL(url).port);
  const stalled = [];
  for (let i = 0; i < 50; ++i) {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    await new Promise((resolve) => socket.on('connect', resolve));
    socket.write('GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    socket.pause();
    stalled.push(socket);
  }
  try {
    plug(dir, ['0', '1 unit-b.bin']);
    await station.waitFor((e) => e.event === 'removed' && e.index === 0 && e.unit === 4, 15000, 'unit 4 off');
    plug(dir, ['0 unit-e.bin', '1 unit-b.bin']);
    const done = await station.waitFor((e) => e.event === 'unit' && e.unit === 5, 30000, 'unit 5');
    assert.equal(done.ok, true, done.message);
    await tileShows(0, 'pass', 'unit 5', 5000);
  } finally {
    for (const socket of stalled) socket.destroy();
  }
});

test('on a phone the board is one column', async () => {
  const phone = await browser.newPage();
  await phone.setViewportSize({width: 390, height: 844});
  await phone.goto(pageUrl);
  await phone.locator('#connection.live').waitFor({timeout: 15000});
  const widths = await phone.evaluate(() => [...document.querySelectorAll('#board li')].map((t) => t.getBoundingClientRect().width));
  assert.ok(widths.length === 3 && widths.every((w) => w <= 390), `tiles fit the phone: ${widths}`);
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways scrolling');
  fs.mkdirSync(shots, {recursive: true});
  await phone.screenshot({path: path.join(shots, 'phone.png'), fullPage: true});
  await phone.close();
});

test('records serve shows a store\'s records alone, with their search', async () => {
  // The station's report so far, in a record store, served with no station.
  const store = 'sqlite:' + path.join(dir, 'line.db');
  const env = {...process.env, XDG_RUNTIME_DIR: dir, XDG_STATE_HOME: dir, XDG_CONFIG_HOME: dir};
  delete env.VORTAN_SIM;
  execFileSync(shfw, ['--records', store, 'records', 'import', 'report.jsonl'], {cwd: dir, env});
  const served = spawn(shfw, ['--records', store, 'records', 'serve', '--http', '127.0.0.1:0'],
                       {cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe']});
  const ended = new Promise((resolve) => served.on('exit', (code) => resolve(code)));
  const at = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`records serve named no address: ${out}`)), 15000);
    served.stdout.on('data', (chunk) => {
      out += chunk.toString('utf8');
      const found = /at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (found) { clearTimeout(timer); resolve(found[1]); }
    });
  });
  const desk = await browser.newPage();
  try {
    await desk.goto(at);
    await desk.locator('#connection.live').waitFor({timeout: 15000});
    await desk.locator('#records tr').first().waitFor({timeout: 5000});
    assert.equal(await desk.locator('#station-name').textContent(), 'shfw records');
    assert.equal(await desk.locator('#board').isVisible(), false, 'no board without a station');
    assert.equal(await desk.locator('#controls').isVisible(), false, 'no controls without a station');
    const words = await desk.locator('#records td:nth-child(3)').allTextContents();
    assert.ok(words.includes('PASS') && words.includes('FAIL'), `the store's results as words: ${words}`);
    await desk.locator('#query').fill('S1<');
    await desk.waitForFunction(() => /\d+ records? match/.test(document.getElementById('records-said').textContent),
                               null, {timeout: 5000});
    const bridges = await desk.locator('#records td:nth-child(5)').allTextContents();
    assert.ok(bridges.length > 0 && bridges.every((b) => b === `S1${hostile}`), `only bridge 1's records: ${bridges}`);
    fs.mkdirSync(shots, {recursive: true});
    await desk.screenshot({path: path.join(shots, 'records.png'), fullPage: false});
  } finally {
    await desk.close();
    served.kill('SIGINT');
  }
  assert.equal(await ended, 130, 'records serve stopped by SIGINT exits 130');
});
