// The devices page with 1,000 devices: prints how long the table takes to
// show, how long a search keystroke takes and how much main-thread time a
// refresh costs. Figures only; nothing here asserts a duration.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Server, openConsole, signIn, assertClean, closeBrowser, BUILD_DIR, screenshot, waitFor } = require('./lib/harness');

const DEVICES = 1000;
const HTTP_NOTE = /^Failed to load resource: the server responded with a status of 401/;
let server;
let ctx;

before(async () => {
  server = await new Server().start();
  await server.createOperator('perf', 'owner');
  await server.admin('PUT', '/api/v1/mesh/acl?mesh=default', { policy: JSON.stringify({ tagOwners: { 'tag:fleet': [] }, acls: [{ action: 'accept', src: ['*'], dst: ['*:*'] }] }) });
  const key = await server.preAuthKey('default', { user: 'fleet', tags: ['tag:fleet'] });
  await server.registerMany(key, DEVICES, (i) => `host-${String(i).padStart(4, '0')}`);
});

after(async () => {
  if (ctx) await ctx.close().catch(() => {});
  await closeBrowser();
  if (server) await server.stop();
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

test('devices page with 1,000 devices: figures', async (t) => {
  const c = await openConsole(server, { locale: 'en-GB' });
  ctx = c.context;
  const { page, rec } = c;
  await signIn(server, page, 'perf');
  const rows = () => page.locator('#devices-body tr.device-row').count();
  await waitFor('1,000 rows', async () => (await rows()) === DEVICES, { timeout: 120000 });
  await screenshot(page, 'devices-1000');

  const figures = [];

  // Load: from navigation start to the frame in which all rows are present.
  const loads = [];
  for (let i = 0; i < 3; i++) {
    await server.budget.reserve(8);
    await page.reload();
    await page.waitForFunction((n) => document.querySelectorAll('#devices-body tr.device-row').length === n, DEVICES, { polling: 'raf', timeout: 120000 });
    loads.push(await page.evaluate(() => performance.now()));
  }
  figures.push(`table shown after page load (navigation start to 1,000 rows): median ${fmt(median(loads))} of ${loads.map(fmt).join(', ')}`);

  // Switching to the page from another page (requests + rows).
  const switches = [];
  for (let i = 0; i < 3; i++) {
    await server.budget.reserve(10);
    await page.click('.nav-item[data-page="settings"]');
    await page.locator('#page-settings').waitFor({ state: 'visible' });
    switches.push(await page.evaluate((n) => new Promise((resolve) => {
      const t0 = performance.now();
      document.querySelector('.nav-item[data-page="devices"]').click();
      // Done when the list fetched after the click is applied: its answer
      // is in and the frame after it is painted.
      const check = () => {
        const fetched = performance.getEntriesByType('resource').some((e) => e.name.includes('/api/v1/nodes') && e.startTime >= t0 && e.responseEnd > 0);
        if (fetched && document.querySelectorAll('#devices-body tr.device-row').length === n) {
          setTimeout(() => requestAnimationFrame(() => resolve(performance.now() - t0)), 0);
        } else setTimeout(check, 2);
      };
      check();
    }), DEVICES));
  }
  figures.push(`devices page shown again from another page (fetch of 1,000, diff, paint): median ${fmt(median(switches))} of ${switches.map(fmt).join(', ')}`);

  // Keystrokes: the input handler alone, and until the next frame is painted.
  const getsBefore = rec.requests.filter((r) => r.url.includes('/api/v1/nodes')).length;
  const queries = ['h', 'ho', 'hos', 'host-0', 'host-09', 'host-099', 'host-0999', 'host-099', 'host', ''];
  const keys = await page.evaluate((qs) => new Promise((resolve) => {
    const input = document.getElementById('device-search');
    const out = [];
    let i = 0;
    const step = () => {
      if (i === qs.length) return resolve(out);
      const q = qs[i++];
      const t0 = performance.now();
      input.value = q;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const t1 = performance.now();
      requestAnimationFrame(() => setTimeout(() => {
        out.push({ q, handler: t1 - t0, frame: performance.now() - t0, visible: document.querySelectorAll('#devices-body tr.device-row:not([hidden])').length });
        step();
      }, 0));
    };
    step();
  }), queries);
  const byQ = Object.fromEntries(keys.map((k) => [k.q, k.visible]));
  assert.equal(byQ['host-0999'], 1);
  assert.equal(byQ['host-099'], 10);
  assert.equal(byQ[''], DEVICES);
  assert.equal(rec.requests.filter((r) => r.url.includes('/api/v1/nodes')).length, getsBefore, 'search must not fetch');
  figures.push(`search keystroke, input handler: median ${fmt(median(keys.map((k) => k.handler)))}, max ${fmt(Math.max(...keys.map((k) => k.handler)))}`);
  figures.push(`search keystroke, until the next frame: median ${fmt(median(keys.map((k) => k.frame)))}, max ${fmt(Math.max(...keys.map((k) => k.frame)))}`);
  figures.push(`search keystrokes one by one (query: handler / next frame / rows shown): ${keys.map((k) => `${JSON.stringify(k.q)}: ${k.handler.toFixed(1)}/${k.frame.toFixed(1)} ms/${k.visible}`).join('; ')}`);

  // Refresh while nothing changed: the longest main-thread task it causes.
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask' });
  });
  const refreshes = [];
  for (let i = 0; i < 3; i++) {
    await server.budget.reserve(6);
    const before = rec.requests.filter((r) => r.url.includes('/api/v1/nodes')).length;
    const t = await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      const body = document.getElementById('devices-body');
      const first = body.firstElementChild;
      document.getElementById('devices-refresh').click();
      // The refresh is done when the stats and nodes answers are in; poll
      // the resource timings for the nodes request made after t0.
      const check = () => {
        const done = performance.getEntriesByType('resource').some((e) => e.name.includes('/api/v1/nodes') && e.startTime >= t0 && e.responseEnd > 0);
        if (done) setTimeout(() => requestAnimationFrame(() => resolve({ ms: performance.now() - t0, sameRows: body.firstElementChild === first })), 0);
        else setTimeout(check, 5);
      };
      check();
    }));
    await waitFor('refresh request seen', () => rec.requests.filter((r) => r.url.includes('/api/v1/nodes')).length > before);
    refreshes.push(t);
  }
  const longest = await page.evaluate(() => (window.__long.length ? Math.max(...window.__long) : 0));
  assert.ok(refreshes.every((r) => r.sameRows), 'an unchanged refresh keeps the rows');
  figures.push(`refresh with 1,000 unchanged devices: median ${fmt(median(refreshes.map((r) => r.ms)))} until painted; longest main-thread task during refreshes ${longest ? fmt(longest) : 'none over 50 ms'}`);

  const text = figures.map((f) => `console perf: ${f}`).join('\n') + '\n';
  for (const f of figures) t.diagnostic(f);
  process.stdout.write(text);
  fs.mkdirSync(BUILD_DIR, { recursive: true });
  fs.writeFileSync(path.join(BUILD_DIR, 'console-perf.txt'), text);
  await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
});
