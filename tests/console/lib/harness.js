// Shared machinery of the console's browser tests: a real korvel-server on
// loopback ports, operators made with its own `operator create` command,
// nodes registered over the real gRPC control protocol, and headless
// Chromium driven through playwright-core.
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { promisify } = require('node:util');

const execFileP = promisify(execFile);

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD_DIR = process.env.KORVEL_BUILD_DIR || path.join(ROOT, 'build');
const SERVER_BIN = path.join(BUILD_DIR, 'cmd', 'korvel-server', 'korvel-server');
const SHOTS_DIR = path.join(BUILD_DIR, 'console-screenshots');
const CHROMIUM = process.env.KORVEL_CHROMIUM || '/usr/bin/chromium';

// ---------------------------------------------------------------------------
// Waiting for conditions

async function waitFor(what, fn, { timeout = 30000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Drawn at random below the ephemeral range, which every outgoing connection
// of the parallel test run also draws from, and checked on the wildcard
// address (see FreePort in tests/server/process.h).
function ephemeralLow() {
  try {
    return parseInt(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0], 10) || 32768;
  } catch {
    return 32768;
  }
}

function tryListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(null));
    srv.listen(port, '0.0.0.0', () => {
      const got = srv.address().port;
      srv.close(() => resolve(got));
    });
  });
}

async function freePort() {
  const first = 10000;
  const last = Math.max(first + 1000, ephemeralLow()) - 1;
  for (let i = 0; i < 200; i++) {
    const port = await tryListen(first + Math.floor(Math.random() * (last - first + 1)));
    if (port) return port;
  }
  const port = await tryListen(0);
  if (!port) throw new Error('no free port to listen on');
  return port;
}

// ---------------------------------------------------------------------------
// TOTP (RFC 6238: HMAC-SHA1, 30-second steps, 6 digits)

function base32Decode(s) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const clean = s.toUpperCase().replace(/[\s=]/g, '');
  let bits = 0;
  let acc = 0;
  const out = [];
  for (const c of clean) {
    const v = alphabet.indexOf(c);
    if (v < 0) throw new Error('bad base32 character ' + c);
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  return Buffer.from(out);
}

function totpAt(secret, step) {
  const key = base32Decode(secret);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = crypto.createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  const v = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  return String(v % 1000000).padStart(6, '0');
}

const currentStep = () => Math.floor(Date.now() / 30000);

// ---------------------------------------------------------------------------
// Admin-authentication budget
//
// The server allows 20 authenticated API requests at once per client address
// and refills one per second; every console page load spends a few. This
// mirror of that bucket counts what the tests and the browser send and lets a
// test wait until enough tokens are back before the next step, instead of
// being refused with 429.

class Budget {
  constructor(burst = 20, perSecond = 1) {
    this.burst = burst;
    this.perSecond = perSecond;
    this.tokens = burst;
    this.at = Date.now();
  }
  refill() {
    const now = Date.now();
    this.tokens = Math.min(this.burst, this.tokens + ((now - this.at) / 1000) * this.perSecond);
    this.at = now;
  }
  spend(n = 1) {
    this.refill();
    this.tokens -= n;
  }
  async reserve(n) {
    const want = Math.min(this.burst, n + 2);
    await waitFor(`${want} API tokens`, () => {
      this.refill();
      return this.tokens >= want;
    }, { timeout: 60000, interval: 200 });
  }
}

// Requests that the administration limiter counts: everything under /api/v1/
// except the sign-in route, which has limiters of its own.
function countsAgainstBudget(url) {
  const u = new URL(url);
  return u.pathname.startsWith('/api/v1/') && u.pathname !== '/api/v1/operator/login';
}

// ---------------------------------------------------------------------------
// The server

class Server {
  constructor(opts = {}) {
    this.opts = opts;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-console-'));
    this.db = path.join(this.dir, 'korvel.db');
    this.adminKey = crypto.randomBytes(32).toString('hex');
    // Seeded at start into the default mesh: a key that never expires.
    this.bootstrapKey = crypto.randomBytes(24).toString('hex');
    this.budget = new Budget();
    this.operators = new Map();
    this.log = [];
  }

  async start() {
    assert.ok(fs.existsSync(SERVER_BIN), `korvel-server not built at ${SERVER_BIN}`);
    this.httpPort = await freePort();
    this.grpcPort = await freePort();
    this.stunPort = await freePort();
    this.origin = `http://127.0.0.1:${this.httpPort}`;
    const args = [
      `--db=${this.db}`,
      `--http-addr=127.0.0.1:${this.httpPort}`,
      `--listen=127.0.0.1:${this.grpcPort}`,
      `--stun=127.0.0.1:${this.stunPort}`,
      `--tls-identity-dir=${this.dir}`,
      '--http-plain',
      '--register-burst=100000',
      '--register-rate=6000000',
    ];
    this.proc = spawn(SERVER_BIN, args, {
      env: { ...process.env, KORVEL_ADMIN_KEY: this.adminKey, KORVEL_BOOTSTRAP_KEY: this.bootstrapKey, KORVEL_RELAY_SECRET: '' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => {
      this.log.push(d.toString());
      if (process.env.KORVEL_CONSOLE_SERVER_LOG) process.stderr.write(d);
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    await waitFor('korvel-server /healthz', async () => {
      if (this.proc.exitCode !== null) throw new Error('server exited: ' + this.log.join(''));
      const r = await fetch(this.origin + '/healthz');
      return r.ok;
    }, { timeout: 30000 });
    return this;
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await Promise.race([this.exited, new Promise((r) => setTimeout(r, 15000))]);
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    }
    if (this.grpcClient) this.grpcClient.close();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // `korvel-server operator create`, parsed from its printout.
  async createOperator(username, role) {
    const { stdout } = await execFileP(SERVER_BIN, ['operator', 'create', `--db=${this.db}`, `--username=${username}`, `--role=${role}`]);
    const fields = {};
    for (const line of stdout.split('\n')) {
      const sp = line.indexOf(' ');
      if (sp > 0) fields[line.slice(0, sp)] = line.slice(sp + 1).trim();
    }
    assert.ok(fields.password && fields['totp-secret'], 'operator create printed no credentials: ' + stdout);
    const op = { username, role, password: fields.password, secret: fields['totp-secret'], lastStep: 0 };
    this.operators.set(username, op);
    return op;
  }

  // A code that the server has not seen for this operator yet. The server
  // accepts the steps around now and never the same step twice, so a quick
  // second sign-in takes the next step, and a third waits for time to move.
  async nextCode(username) {
    const op = this.operators.get(username);
    await waitFor('a fresh TOTP step', () => op.lastStep < currentStep() + 1, { timeout: 40000, interval: 250 });
    const step = Math.max(op.lastStep + 1, currentStep());
    op.lastStep = step;
    return totpAt(op.secret, step);
  }

  // Admin API with the start-up admin key.
  async admin(method, urlPath, body) {
    await this.budget.reserve(1);
    this.budget.spend(1);
    const init = { method, headers: { Authorization: `Bearer ${this.adminKey}` } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const r = await fetch(this.origin + urlPath, init);
    const data = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(`${method} ${urlPath}: ${r.status} ${JSON.stringify(data)}`);
    return data;
  }

  async preAuthKey(mesh, spec = {}) {
    const res = await this.admin('POST', `/api/v1/auth/preauth-keys?mesh=${encodeURIComponent(mesh)}`, {
      user_id: spec.user || '',
      reusable: spec.reusable !== false,
      ephemeral: !!spec.ephemeral,
      auto_tags: spec.tags || [],
      expires_in_days: spec.days || 0,
    });
    return res.key;
  }

  // -------------------------------------------------------------------------
  // Control protocol

  async grpc() {
    if (this.grpcClient) return this.grpcClient;
    const grpcjs = require('@grpc/grpc-js');
    const loader = require('@grpc/proto-loader');
    // The server's self-signed certificate, fetched once and then pinned as
    // the only trusted root, the way a node trusts its control plane.
    const pem = await new Promise((resolve, reject) => {
      const sock = tls.connect({ host: '127.0.0.1', port: this.grpcPort, rejectUnauthorized: false, ALPNProtocols: ['h2'] }, () => {
        const cert = sock.getPeerCertificate(true);
        sock.end();
        const b64 = cert.raw.toString('base64').match(/.{1,64}/g).join('\n');
        resolve(`-----BEGIN CERTIFICATE-----\n${b64}\n-----END CERTIFICATE-----\n`);
      });
      sock.on('error', reject);
    });
    const def = loader.loadSync(path.join(ROOT, 'proto', 'v1', 'control.proto'), {
      includeDirs: [path.join(ROOT, 'proto', 'v1')],
      keepCase: true,
      longs: String,
      enums: String,
      defaults: true,
    });
    const pkg = grpcjs.loadPackageDefinition(def);
    const creds = grpcjs.credentials.createSsl(Buffer.from(pem), null, null, { checkServerIdentity: () => undefined });
    this.grpcClient = new pkg.korvel.v1.ControlService(`127.0.0.1:${this.grpcPort}`, creds, {
      'grpc.ssl_target_name_override': 'localhost',
      'grpc.max_concurrent_streams': 64,
    });
    return this.grpcClient;
  }

  async registerNode({ authKey, hostname, os: osName = 'linux', osVersion = '6.1', routes = [] }) {
    const client = await this.grpc();
    const nodeKey = crypto.randomBytes(32).toString('base64');
    const req = { node_key: nodeKey, machine_key: '', hostname, os: osName, os_version: osVersion, auth_key: authKey, advertised_routes: routes };
    const res = await new Promise((resolve, reject) => {
      client.RegisterNode(req, { deadline: Date.now() + 60000 }, (err, r) => (err ? reject(err) : resolve(r)));
    });
    assert.ok(res.node, 'RegisterNode answered no node: ' + JSON.stringify(res));
    return { id: nodeKey, node: res.node };
  }

  async registerMany(authKey, count, makeName, parallel = 8) {
    let next = 0;
    const out = new Array(count);
    const worker = async () => {
      while (next < count) {
        const i = next++;
        out[i] = await this.registerNode({ authKey, hostname: makeName(i) });
      }
    };
    await Promise.all(Array.from({ length: parallel }, worker));
    return out;
  }
}

// ---------------------------------------------------------------------------
// The browser

let browserPromise = null;

async function browser() {
  if (!browserPromise) {
    const { chromium } = require('playwright-core');
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
  }
  return browserPromise;
}

async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

// A fresh browser profile (context) on the server, with every request, CSP
// violation, console message and uncaught error recorded.
async function openConsole(server, { locale = 'es-ES', lang, width = 1280, height = 860, clockAt, grantClipboard } = {}) {
  const b = await browser();
  const context = await b.newContext({ locale, viewport: { width, height }, baseURL: server.origin });
  if (grantClipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const page = await context.newPage();
  const rec = { requests: [], responses: [], console: [], errors: [], rateLimited: [] };
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (lang !== undefined) {
    await page.addInitScript((l) => {
      try { localStorage.setItem('korvel.lang', l); } catch (e) { /* blocked storage */ }
    }, lang);
  }
  if (clockAt !== undefined) await page.clock.install({ time: clockAt });
  page.on('request', (r) => {
    rec.requests.push({ method: r.method(), url: r.url(), headers: r.headers(), body: r.postData() });
    if (countsAgainstBudget(r.url())) server.budget.spend(1);
  });
  page.on('response', (r) => {
    rec.responses.push({ status: r.status(), url: r.url(), method: r.request().method() });
    if (r.status() === 429 && countsAgainstBudget(r.url())) rec.rateLimited.push(r.url());
  });
  page.on('console', (m) => rec.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => rec.errors.push(String(e && e.stack ? e.stack : e)));
  return { context, page, rec };
}

// Every request the page sent went to the server's own origin.
function assertSameOrigin(server, rec) {
  for (const r of rec.requests) {
    if (r.url.startsWith('data:')) continue;
    assert.equal(new URL(r.url).origin, server.origin, `request outside the origin: ${r.url}`);
  }
}

// No CSP violation, no uncaught script error, no console error other than
// the browser's own notes about API answers that the test provoked.
async function assertClean(page, rec, { allowConsole = [] } = {}) {
  const csp = await page.evaluate(() => window.__csp || []);
  const errors = [...rec.errors];
  assert.deepEqual(csp, [], 'Content-Security-Policy violations');
  assert.deepEqual(errors, [], 'uncaught script errors');
  const bad = rec.console.filter((m) => {
    if (m.type !== 'error' && !(m.type === 'warning' && /Content.Security.Policy/i.test(m.text))) return false;
    if (/Content.Security.Policy/i.test(m.text)) return true;
    return !allowConsole.some((re) => re.test(m.text));
  });
  // What was checked is consumed, so that the next check of the same page
  // looks only at what happened since.
  rec.console.length = 0;
  rec.errors.length = 0;
  await page.evaluate(() => { window.__csp = []; });
  // A refusal by the limiter shows up as a console error too: name it first.
  assert.deepEqual(rec.rateLimited.splice(0), [], 'requests refused by the rate limiter (the test is too chatty)');
  const failed = rec.responses.filter((r) => r.status >= 400 && countsAgainstBudget(r.url)).map((r) => `${r.status} ${r.method} ${r.url}`);
  assert.deepEqual(bad.map((m) => m.text), [], `console errors (API answers of 400 and above so far: ${failed.join(', ') || 'none'})`);
}

async function signIn(server, page, username, { expectConsole = true } = {}) {
  const op = server.operators.get(username);
  await page.goto('/dashboard/');
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  await page.fill('#login-username', username);
  await page.fill('#login-password', op.password);
  await page.fill('#login-totp', await server.nextCode(username));
  await server.budget.reserve(8);
  await page.click('#login-submit');
  if (expectConsole) await page.locator('#console').waitFor({ state: 'visible' });
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  const size = page.viewportSize();
  for (const width of [1280, 800]) {
    await page.setViewportSize({ width, height: size.height });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(SHOTS_DIR, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize(size);
}

// Clicks a button that asks for confirmation and answers it.
async function confirmWith(page, answer) {
  const dlg = page.locator('#confirm-dialog');
  await dlg.waitFor({ state: 'visible' });
  const textShown = await page.locator('#confirm-text').textContent();
  await page.click(answer ? '#confirm-yes' : '#confirm-no');
  await dlg.waitFor({ state: 'hidden' });
  return textShown;
}

function i18n() {
  const src = fs.readFileSync(path.join(ROOT, 'pkg', 'server', 'api', 'dashboard', 'i18n.js'), 'utf8');
  const m = src.match(/const I18N = (\{[\s\S]*\});\s*$/);
  assert.ok(m, 'i18n.js must hold `const I18N = {...};`');
  return { text: m[1], tables: JSON.parse(m[1]) };
}

module.exports = {
  ROOT, BUILD_DIR, SERVER_BIN, SHOTS_DIR,
  Server, Budget, waitFor, totpAt, currentStep,
  browser, closeBrowser, openConsole, signIn, screenshot, confirmWith,
  assertClean, assertSameOrigin, i18n,
};
