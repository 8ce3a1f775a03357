// Every page of the console for an owner, an admin and a viewer, in headless
// Chromium against a real korvel-server whose nodes registered over gRPC.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { Server, openConsole, signIn, assertClean, assertSameOrigin, closeBrowser, browser, i18n, screenshot, confirmWith, waitFor } = require('./lib/harness');

const { tables } = i18n();
const ES = tables.es;
const fill = (s, vars) => s.replace(/\{(\w+)\}/g, (m, k) => String(vars[k]));
const HTTP_NOTE = /^Failed to load resource: the server responded with a status of 401/;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const TAG_OWNERS = { 'tag:web': [], 'tag:a': [], 'tag:b': [] };
const BASE_POLICY = JSON.stringify({ tagOwners: TAG_OWNERS, acls: [{ action: 'accept', src: ['*'], dst: ['*:*'] }] }, null, 2);

let server;
const contexts = [];
const nodes = {};

before(async () => {
  server = await new Server().start();
  await server.createOperator('olga', 'owner');
  await server.createOperator('adam', 'admin');
  await server.createOperator('vera', 'viewer');

  // Keys may carry only tags that the mesh's policy declares.
  await server.admin('PUT', '/api/v1/mesh/acl?mesh=default', { policy: BASE_POLICY });
  const alice = await server.preAuthKey('default', { user: 'alice', tags: ['tag:web'] });
  nodes.web1 = await server.registerNode({ authKey: alice, hostname: 'web-1', routes: ['10.1.0.0/24'] });
  nodes.web2 = await server.registerNode({ authKey: alice, hostname: 'web-2', os: 'windows', osVersion: '11' });
  nodes.hostile = await server.registerNode({ authKey: alice, hostname: HOSTILE });
  const bob = await server.preAuthKey('default', { user: 'bob' });
  nodes.db1 = await server.registerNode({ authKey: bob, hostname: 'db-1', os: 'freebsd', osVersion: '14' });

  await server.admin('PUT', '/api/v1/mesh/settings?mesh=lab', { require_approval: true, node_key_expiry_days: 0, pre_auth_key_max_days: 90 });
  const lab = await server.preAuthKey('lab', { user: 'lab-user' });
  nodes.labA = await server.registerNode({ authKey: lab, hostname: 'lab-a' });
  nodes.labB = await server.registerNode({ authKey: lab, hostname: 'lab-b' });

  // A mesh whose registrations expire after a day: one approved, one not.
  await server.admin('PUT', '/api/v1/mesh/settings?mesh=exp', { require_approval: true, node_key_expiry_days: 1, pre_auth_key_max_days: 90 });
  const exp = await server.preAuthKey('exp', { user: 'eve' });
  nodes.expApproved = await server.registerNode({ authKey: exp, hostname: 'exp-approved' });
  nodes.expPending = await server.registerNode({ authKey: exp, hostname: 'exp-pending' });
  await server.admin('POST', `/api/v1/nodes/${encodeURIComponent(nodes.expApproved.id)}/approve?mesh=exp`);
});

after(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await closeBrowser();
  if (server) await server.stop();
});

async function consoleFor(username, opts = {}) {
  const c = await openConsole(server, { locale: 'es-ES', ...opts });
  contexts.push(c.context);
  await signIn(server, c.page, username);
  await devicesShown(c.page);
  return c;
}

async function devicesShown(page) {
  await page.locator('#devices-body tr.device-row, #devices-body tr.row-empty').first().waitFor();
}

async function go(page, name) {
  await server.budget.reserve(6);
  await page.click(`.nav-item[data-page="${name}"]`);
  await page.locator(`#page-${name}`).waitFor({ state: 'visible' });
}

const visibleNames = (page) => page.$$eval('#devices-body tr.device-row:not([hidden]) .device-name', (els) => els.map((e) => e.textContent));
const rowOf = (page, name) => page.locator('#devices-body tr.device-row', { has: page.locator('.device-name', { hasText: name }) });
const count = (rec, method, pathPart) => rec.requests.filter((r) => r.method === method && r.url.includes(pathPart)).length;
const toastWith = (page, text, kind = 'success') => page.locator(`#toasts .toast-${kind}`, { hasText: text }).first().waitFor();

describe('owner', () => {
  let page;
  let rec;
  let ctx;
  before(async () => {
    ({ page, rec, context: ctx } = await consoleFor('olga', { grantClipboard: true }));
  });

  test('devices: statistics, rows, states, routes and a hostile name kept as text', async () => {
    await waitFor('four devices', async () => (await page.locator('#devices-body tr.device-row').count()) === 4);
    await waitFor('statistics', async () => (await page.textContent('#stat-total')) === '4');
    assert.equal(await page.textContent('#stat-online'), '4');
    assert.equal(await page.textContent('#stat-pending'), '0');
    assert.equal(await page.textContent('#stat-users'), '2');
    assert.match(await page.textContent('#stat-uptime'), /^(\d+h)?(\d+m)?\d+s$/);
    assert.equal(await page.isVisible('#pending-banner'), false);

    const web1 = rowOf(page, 'web-1');
    assert.equal(await web1.locator('.dot').getAttribute('data-state'), 'online');
    assert.equal(await web1.locator('.cell-state .badge').textContent(), ES['devices.approved']);
    assert.equal(await web1.locator('.device-user').textContent(), 'alice');
    assert.deepEqual(await web1.locator('.badge-tag').allTextContents(), ['tag:web']);
    assert.equal(await web1.locator('.routes-advertised .routes-list').textContent(), '10.1.0.0/24');
    assert.equal(await web1.locator('.cell-ip .chip').textContent(), nodes.web1.node.ipv4_address);
    assert.equal(await rowOf(page, 'web-2').locator('.device-os').textContent(), 'windows 11');
    assert.equal(await rowOf(page, 'db-1').locator('.cell-routes').textContent(), ES['common.none']);

    const hostileName = page.locator('#devices-body .device-name').filter({ hasText: 'onerror' });
    assert.equal(await hostileName.textContent(), HOSTILE);
    assert.equal(await page.locator('#devices-body img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'devices-owner');
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('devices: the search filters on name, address, user, tags and system without fetching again', async () => {
    const before = count(rec, 'GET', '/api/v1/nodes');
    const cases = [
      { q: 'web-', want: ['web-1', 'web-2'] },
      { q: 'WEB-1', want: ['web-1'] },
      { q: nodes.db1.node.ipv4_address, want: ['db-1'] },
      { q: 'bob', want: ['db-1'] },
      { q: 'tag:web', want: ['web-1', 'web-2', HOSTILE] },
      { q: 'freebsd', want: ['db-1'] },
      { q: 'no-such-device', want: [] },
      { q: '', want: ['web-1', 'web-2', HOSTILE, 'db-1'] },
    ];
    for (const c of cases) {
      await page.fill('#device-search', c.q);
      assert.deepEqual((await visibleNames(page)).sort(), [...c.want].sort(), `search ${JSON.stringify(c.q)}`);
      const noMatch = page.locator('#devices-body tr.row-nomatch');
      if (c.want.length === 0) assert.equal(await noMatch.textContent(), ES['devices.noMatch']);
      else assert.equal(await noMatch.count(), 0);
    }
    assert.equal(count(rec, 'GET', '/api/v1/nodes'), before, 'typing must not fetch the devices again');
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('meshes: the picker shows counts and pending devices, switches and remembers the mesh', async () => {
    const options = await page.$$eval('#mesh-select option', (els) => els.map((e) => [e.value, e.textContent]));
    assert.deepEqual(options.map((o) => o[0]), ['default', 'exp', 'lab']);
    assert.equal(options[0][1], fill(ES['mesh.option'], { id: 'default', nodes: 4 }));
    assert.equal(options[2][1], fill(ES['mesh.option'], { id: 'lab', nodes: 2 }) + fill(ES['mesh.pendingSuffix'], { n: 2 }));

    await server.budget.reserve(6);
    await page.selectOption('#mesh-select', 'lab');
    await waitFor('lab devices', async () => (await visibleNames(page)).sort().join() === 'lab-a,lab-b');
    assert.equal(await page.evaluate(() => localStorage.getItem('korvel.mesh')), 'lab');
    assert.ok(rec.requests.some((r) => r.url.endsWith('/api/v1/nodes?mesh=lab')));
    assert.ok(rec.requests.some((r) => r.url.endsWith('/api/v1/dashboard/stats?mesh=lab')));
    assert.equal(await page.textContent('#pending-banner'), fill(ES['devices.pendingBanner'], { n: 2 }));
    assert.equal(await rowOf(page, 'lab-a').locator('.cell-state .badge').textContent(), ES['devices.pending']);

    // Approve: the row, the banner and the picker's counts follow.
    await server.budget.reserve(8);
    await rowOf(page, 'lab-a').locator('button', { hasText: ES['devices.approve'] }).click();
    await toastWith(page, ES['devices.approvedToast']);
    await waitFor('lab-a approved', async () => (await rowOf(page, 'lab-a').locator('.cell-state .badge').textContent()) === ES['devices.approved']);
    assert.equal(await rowOf(page, 'lab-a').locator('button', { hasText: ES['devices.approve'] }).count(), 0);
    await waitFor('banner for one', async () => (await page.textContent('#pending-banner')) === fill(ES['devices.pendingBanner'], { n: 1 }));
    await waitFor('picker counts', async () => (await page.textContent('#mesh-select option[value="lab"]')) ===
      fill(ES['mesh.option'], { id: 'lab', nodes: 2 }) + fill(ES['mesh.pendingSuffix'], { n: 1 }));
    const approve = rec.requests.find((r) => r.method === 'POST' && r.url.includes('/approve'));
    assert.equal(new URL(approve.url).pathname, `/api/v1/nodes/${encodeURIComponent(nodes.labA.id)}/approve`);
    assert.equal(new URL(approve.url).searchParams.get('mesh'), 'lab');

    // The stored mesh survives a reload.
    await server.budget.reserve(8);
    await page.reload();
    await devicesShown(page);
    assert.equal(await page.inputValue('#mesh-select'), 'lab');
    await waitFor('lab rows after reload', async () => (await visibleNames(page)).length === 2);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('devices: delete asks first and removes the device only after yes', async () => {
    const row = rowOf(page, 'lab-b');
    const deletes = () => count(rec, 'DELETE', '/api/v1/nodes/');
    await row.locator('button', { hasText: ES['devices.delete'] }).click();
    assert.equal(await confirmWith(page, false), fill(ES['devices.deleteConfirm'], { name: 'lab-b' }));
    assert.equal(deletes(), 0);
    assert.equal(await row.count(), 1);

    await server.budget.reserve(8);
    await row.locator('button', { hasText: ES['devices.delete'] }).click();
    await confirmWith(page, true);
    await toastWith(page, ES['devices.deletedToast']);
    await waitFor('lab-b gone', async () => (await row.count()) === 0);
    const del = rec.requests.find((r) => r.method === 'DELETE');
    assert.equal(new URL(del.url).pathname, `/api/v1/nodes/${encodeURIComponent(nodes.labB.id)}`);
    const left = await server.admin('GET', '/api/v1/nodes?mesh=lab');
    assert.deepEqual(left.map((n) => n.Hostname), ['lab-a']);

    await server.budget.reserve(6);
    await page.selectOption('#mesh-select', 'default');
    await waitFor('default devices', async () => (await visibleNames(page)).length === 4);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('keys: creation reveals the key once, copy works, revoke asks first', async () => {
    await go(page, 'keys');
    await page.locator('#keys-body tr[data-id]').first().waitFor();
    await page.fill('#key-user', 'carol');
    await page.fill('#key-days', '7');
    await page.fill('#key-tags', ' tag:a, ,tag:b ');
    await page.check('#key-reusable');
    await server.budget.reserve(6);
    await page.click('#key-create');
    await page.locator('#key-reveal').waitFor({ state: 'visible' });
    const post = rec.requests.find((r) => r.method === 'POST' && r.url.includes('/api/v1/auth/preauth-keys'));
    assert.deepEqual(JSON.parse(post.body), { user_id: 'carol', reusable: true, ephemeral: false, auto_tags: ['tag:a', 'tag:b'], expires_in_days: 7 });
    assert.equal(new URL(post.url).searchParams.get('mesh'), 'default');
    const values = await page.locator('#key-reveal .reveal-value').allTextContents();
    assert.equal(values.length, 2);
    const [id, key] = values;
    assert.match(id, /^[0-9a-f]{16}$/);
    assert.match(key, /^[0-9a-f]{64}$/);
    assert.equal(await page.textContent('#key-reveal h3'), ES['keys.reveal.title']);
    await screenshot(page, 'keys-reveal');

    const row = page.locator(`#keys-body tr[data-id="${id}"]`);
    await row.waitFor();
    assert.deepEqual(await row.locator('.badge-tag').allTextContents(), ['tag:a', 'tag:b']);
    assert.equal(await row.locator('.cell-kind .badge').first().textContent(), ES['keys.reusableBadge']);

    await page.locator('#key-reveal .reveal-row').nth(1).locator('button').click();
    await toastWith(page, ES['common.copied']);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
    await page.click('#key-reveal .reveal-close');
    assert.equal(await page.isVisible('#key-reveal'), false);
    assert.equal(await page.locator('#key-reveal *').count(), 0);

    await row.locator('button', { hasText: ES['keys.revoke'] }).click();
    assert.equal(await confirmWith(page, false), ES['keys.revokeConfirm']);
    await server.budget.reserve(6);
    await row.locator('button', { hasText: ES['keys.revoke'] }).click();
    await confirmWith(page, true);
    await toastWith(page, ES['keys.revoked']);
    await waitFor('revoked key shown expired', async () => (await row.locator('.cell-kind .badge').first().textContent()) === ES['keys.expired']);
    assert.equal(count(rec, 'DELETE', `/api/v1/auth/preauth-keys/${id}`), 1);
    await screenshot(page, 'keys');

    // The bootstrap key never expires: it is reusable, not expired.
    const meshBefore = await page.inputValue('#mesh-select');
    await server.budget.reserve(6);
    await page.selectOption('#mesh-select', 'default');
    const bootId = crypto.createHash('sha256').update(server.bootstrapKey).digest('hex').slice(0, 16);
    const boot = page.locator(`#keys-body tr[data-id="${bootId}"]`);
    await boot.waitFor();
    assert.deepEqual(await boot.locator('.cell-kind .badge').allTextContents(), [ES['keys.reusableBadge']]);
    if (meshBefore !== 'default') {
      await server.budget.reserve(6);
      await page.selectOption('#mesh-select', meshBefore);
    }
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('settings: the form shows the mesh settings and applies all three', async () => {
    await go(page, 'settings');
    assert.equal(await page.textContent('#settings-title'), fill(ES['settings.title'], { id: 'default' }));
    await waitFor('settings loaded', () => rec.requests.some((r) => r.url.includes('/api/v1/mesh/settings')));
    await page.check('#settings-approval');
    await page.fill('#settings-expiry', '30');
    await page.fill('#settings-max', '60');
    await server.budget.reserve(6);
    await page.click('#settings-apply');
    await toastWith(page, ES['settings.applied']);
    const put = rec.requests.find((r) => r.method === 'PUT' && r.url.includes('/api/v1/mesh/settings'));
    assert.deepEqual(JSON.parse(put.body), { require_approval: true, node_key_expiry_days: 30, pre_auth_key_max_days: 60 });
    const stored = await server.admin('GET', '/api/v1/mesh/settings?mesh=default');
    assert.equal(stored.require_approval, true);
    assert.equal(stored.node_key_expiry_days, 30);
    assert.equal(stored.pre_auth_key_max_days, 60);
    await screenshot(page, 'settings');
    // Back to the defaults, through the page again.
    await page.uncheck('#settings-approval');
    await page.fill('#settings-expiry', '0');
    await page.fill('#settings-max', '90');
    await server.budget.reserve(6);
    await page.click('#settings-apply');
    await waitFor('second apply', () => count(rec, 'PUT', '/api/v1/mesh/settings') === 2);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('policy: invalid JSON is never sent; the compiler error lands in the error box; a valid policy is stored', async () => {
    await go(page, 'acl');
    await waitFor('stored policy', async () => (await page.inputValue('#acl-editor')) === BASE_POLICY);
    // A mesh without a policy starts from the open sample.
    await server.budget.reserve(6);
    await page.selectOption('#mesh-select', 'exp');
    await waitFor('sample policy', async () => (await page.inputValue('#acl-editor')) !== BASE_POLICY);
    const sample = JSON.parse(await page.inputValue('#acl-editor'));
    assert.deepEqual(sample.acls, [{ action: 'accept', src: ['*'], dst: ['*:*'] }]);
    await page.selectOption('#mesh-select', 'default');
    await waitFor('stored policy again', async () => (await page.inputValue('#acl-editor')) === BASE_POLICY);
    const puts = () => count(rec, 'PUT', '/api/v1/mesh/acl');

    for (const bad of ['{"acls": [', 'acls: []', '{"acls": [],}']) {
      await page.fill('#acl-editor', bad);
      await page.click('#acl-save');
      await page.locator('#acl-error').waitFor({ state: 'visible' });
      const shown = await page.textContent('#acl-error-text');
      assert.ok(shown.startsWith(ES['acl.invalidJSON'].split('{error}')[0]), shown);
      assert.ok(shown.length > ES['acl.invalidJSON'].length - '{error}'.length, 'the parser message is shown');
    }
    assert.equal(puts(), 0, 'invalid JSON must not be sent');

    const refused = JSON.stringify({ acls: [{ action: 'accept', src: ['nobody@example.com'], dst: ['*:*'] }] });
    await page.fill('#acl-editor', refused);
    await server.budget.reserve(4);
    await page.click('#acl-save');
    await waitFor('server error shown', async () => (await page.textContent('#acl-error-title')) === ES['acl.errorTitle']);
    assert.match(await page.textContent('#acl-error-text'), /^Invalid policy: /);
    assert.equal(await page.locator('#toasts .toast-error').count(), 0, 'a compile error is not a toast');
    await screenshot(page, 'acl-error');

    const good = JSON.stringify({ tagOwners: TAG_OWNERS, acls: [{ action: 'accept', src: ['tag:web'], dst: ['*:22'] }] }, null, 2);
    await page.fill('#acl-editor', good);
    await server.budget.reserve(4);
    await page.click('#acl-save');
    await toastWith(page, ES['acl.saved']);
    assert.equal(await page.isVisible('#acl-error'), false);
    const stored = await server.admin('GET', '/api/v1/mesh/acl?mesh=default');
    assert.equal(stored.policy, good);
    await go(page, 'devices');
    await go(page, 'acl');
    await waitFor('stored policy in the editor', async () => (await page.inputValue('#acl-editor')) === good);
    await screenshot(page, 'acl');
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE, /status of 400/, /^korvel console: policy refused/] });
  });

  test('audit: events as text, a filter over action, actor, detail and address, and refresh', async () => {
    await go(page, 'audit');
    await page.locator('#audit-body tr[data-id]').first().waitFor();
    const get = rec.requests.filter((r) => r.url.includes('/api/v1/audit')).pop();
    assert.equal(new URL(get.url).searchParams.get('limit'), '200');
    assert.equal(new URL(get.url).searchParams.get('mesh'), 'default');

    const hostile = page.locator('#audit-body td.cell-detail', { hasText: 'onerror' }).first();
    assert.equal(await hostile.textContent(), `hostname=${HOSTILE} ip=${nodes.hostile.node.ipv4_address} user=alice approved=true ephemeral=false`);
    assert.equal(await page.locator('#audit-body img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    const visibleActions = () => page.$$eval('#audit-body tr[data-id]:not([hidden]) td:first-child', (els) => els.map((e) => e.textContent));
    const cases = [
      { q: 'policy.changed', check: (a) => a.length >= 1 && a.every((x) => x === 'policy.changed') },
      { q: 'OPERATOR:OLGA', check: (a) => a.length >= 2 && a.every((x) => !x.startsWith('node.registered')) },
      { q: 'hostname=web-1', check: (a) => a.length === 1 && a[0] === 'node.registered' },
      { q: '127.0.0.1', check: (a) => a.length >= 2 },
      { q: 'nothing-matches-this', check: (a) => a.length === 0 },
    ];
    for (const c of cases) {
      await page.fill('#audit-filter', c.q);
      assert.ok(c.check(await visibleActions()), `filter ${c.q}: ${await visibleActions()}`);
    }
    assert.equal(await page.textContent('#audit-body tr.row-nomatch'), ES['audit.noMatch']);
    await page.fill('#audit-filter', '');
    const gets = count(rec, 'GET', '/api/v1/audit');
    await server.budget.reserve(4);
    await page.click('#audit-refresh');
    await waitFor('audit refreshed', () => count(rec, 'GET', '/api/v1/audit') === gets + 1);
    await screenshot(page, 'audit');
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('operators: create and reset reveal credentials once; delete asks first; no delete on one\'s own row', async () => {
    await go(page, 'operators');
    await page.locator('#operators-body tr[data-username="olga"]').waitFor();
    assert.equal(await page.locator('#operators-body tr[data-username="olga"] button', { hasText: ES['operators.delete'] }).count(), 0);
    assert.equal(await page.locator('#operators-body tr[data-username="adam"] button', { hasText: ES['operators.delete'] }).count(), 1);
    assert.equal(await page.inputValue('#operator-role'), 'admin');

    await page.fill('#operator-username', '  Tomas ');
    await page.selectOption('#operator-role', 'viewer');
    await server.budget.reserve(6);
    await page.click('#operator-create');
    await page.locator('#operator-reveal').waitFor({ state: 'visible' });
    const post = rec.requests.find((r) => r.method === 'POST' && r.url.endsWith('/api/v1/operators'));
    assert.deepEqual(JSON.parse(post.body), { username: 'tomas', role: 'viewer' });
    assert.equal(await page.textContent('#operator-reveal h3'), fill(ES['operators.reveal.title'], { name: 'tomas' }));
    const labels = await page.locator('#operator-reveal .reveal-label').allTextContents();
    assert.deepEqual(labels, [ES['operators.reveal.password'], ES['operators.reveal.secret'], ES['operators.reveal.uri']]);
    const vals = await page.locator('#operator-reveal .reveal-value').allTextContents();
    assert.match(vals[2], /^otpauth:\/\/totp\//);
    const tomas = page.locator('#operators-body tr[data-username="tomas"]');
    await tomas.waitFor();
    assert.equal(await tomas.locator('.badge').first().textContent(), ES['role.viewer']);
    assert.equal(await tomas.locator('td').nth(2).textContent(), ES['operators.passwordPending']);
    assert.equal(await tomas.locator('td').nth(3).textContent(), ES['common.never']);
    await screenshot(page, 'operators-reveal');

    // Reset with a new authenticator.
    await tomas.locator('input[type="checkbox"]').check();
    await server.budget.reserve(6);
    await tomas.locator('button', { hasText: ES['operators.reset'] }).click();
    assert.equal(await confirmWith(page, true), fill(ES['operators.resetConfirm'], { name: 'tomas' }));
    await toastWith(page, ES['operators.resetDone']);
    const reset = rec.requests.find((r) => r.url.includes('/reset-password'));
    assert.deepEqual(JSON.parse(reset.body), { reset_totp: true });
    await waitFor('reset reveal', async () => (await page.locator('#operator-reveal .reveal-value').count()) === 3);
    assert.notDeepEqual(await page.locator('#operator-reveal .reveal-value').allTextContents(), vals);

    await server.budget.reserve(6);
    await page.locator('#operators-body tr[data-username="tomas"] button', { hasText: ES['operators.delete'] }).click();
    assert.equal(await confirmWith(page, true), fill(ES['operators.deleteConfirm'], { name: 'tomas' }));
    await toastWith(page, ES['operators.deleted']);
    await page.locator('#operators-body tr[data-username="tomas"]').waitFor({ state: 'detached' });

    // Admin keys: an empty label becomes admin- and today's UTC date.
    await page.locator('#adminkeys-body tr[data-id]').first().waitFor();
    const keysBefore = await page.locator('#adminkeys-body tr[data-id]').count();
    await server.budget.reserve(6);
    await page.click('#adminkey-create');
    await page.locator('#adminkey-reveal').waitFor({ state: 'visible' });
    const kpost = rec.requests.find((r) => r.method === 'POST' && r.url.endsWith('/api/v1/admin/keys'));
    assert.match(JSON.parse(kpost.body).label, /^admin-\d{4}-\d{2}-\d{2}$/);
    assert.equal(JSON.parse(kpost.body).label, 'admin-' + new Date().toISOString().slice(0, 10));
    const kvals = await page.locator('#adminkey-reveal .reveal-value').allTextContents();
    assert.match(kvals[kvals.length - 1], /^[0-9a-f]{64}$/);
    await waitFor('new admin key row', async () => (await page.locator('#adminkeys-body tr[data-id]').count()) === keysBefore + 1);
    await screenshot(page, 'operators');
    const newRow = page.locator(`#adminkeys-body tr[data-id="${kvals[0]}"]`);
    await server.budget.reserve(6);
    await newRow.locator('button', { hasText: ES['adminkeys.revoke'] }).click();
    assert.equal(await confirmWith(page, true), ES['adminkeys.revokeConfirm']);
    await toastWith(page, ES['adminkeys.revoked']);
    await newRow.waitFor({ state: 'detached' });
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('account: different new passwords send nothing; a change clears the banner', async () => {
    await go(page, 'account');
    assert.match(await page.textContent('#account-session'), new RegExp('^' + ES['account.sessionUntil'].split('{when}')[0]));
    assert.equal(await page.isVisible('#account-via-key'), false);
    assert.equal(await page.isVisible('#password-banner'), true);
    const op = server.operators.get('olga');
    await page.fill('#password-current', op.password);
    await page.fill('#password-new', 'correct-horse-battery');
    await page.fill('#password-confirm', 'correct-horse-battery-x');
    await page.click('#password-submit');
    await toastWith(page, ES['account.mismatch'], 'error');
    assert.equal(count(rec, 'POST', '/api/v1/operator/password'), 0);
    await screenshot(page, 'account');

    await page.fill('#password-confirm', 'correct-horse-battery');
    await server.budget.reserve(4);
    await page.click('#password-submit');
    await toastWith(page, ES['account.changed']);
    op.password = 'correct-horse-battery';
    assert.equal(await page.isVisible('#password-banner'), false);
    assert.equal(await page.inputValue('#password-new'), '');
    const post = rec.requests.find((r) => r.url.endsWith('/api/v1/operator/password'));
    assert.deepEqual(Object.keys(JSON.parse(post.body)).sort(), ['current_password', 'new_password']);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('narrow screens get a top bar with a menu button', async () => {
    await page.setViewportSize({ width: 800, height: 860 });
    try {
      assert.equal(await page.isVisible('#menu-button'), true);
      assert.equal(await page.isVisible('#nav'), false);
      await page.click('#menu-button');
      assert.equal(await page.isVisible('#nav'), true);
      await screenshot(page, 'menu-open');
      await go(page, 'devices');
      assert.equal(await page.isVisible('#nav'), false, 'showing a page closes the menu');
      const box = await page.locator('#sidebar').boundingBox();
      assert.ok(box.width > 700, 'the sidebar spans the width');
    } finally {
      await page.setViewportSize({ width: 1280, height: 860 });
    }
    const box = await page.locator('#sidebar').boundingBox();
    assert.equal(Math.round(box.width), 240);
    assert.equal(await page.isVisible('#menu-button'), false);
  });

  test('the language button in the sidebar switches and reloads the page data', async () => {
    await go(page, 'devices');
    const gets = count(rec, 'GET', '/api/v1/nodes');
    await server.budget.reserve(6);
    await page.click('#nav .lang-toggle');
    const EN = tables.en;
    assert.equal(await page.textContent('#page-title'), EN['nav.devices']);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#signed-in'), `${EN['header.signedInAs'].replace('{actor}', 'olga')} · ${EN['role.owner']}`);
    await waitFor('devices reloaded', () => count(rec, 'GET', '/api/v1/nodes') > gets);
    await waitFor('rows in English', async () => (await rowOf(page, 'web-1').locator('.cell-state .badge').textContent()) === EN['devices.approved']);
    await screenshot(page, 'devices-english');
    await page.click('#nav .lang-toggle');
    assert.equal(await page.textContent('#page-title'), ES['nav.devices']);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
    assertSameOrigin(server, rec);
  });

  describe('time', () => {
    let state;
    before(async () => {
      state = await ctx.storageState();
    });

    async function at(time, mesh, { paused = false } = {}) {
      const b = await browser();
      const context = await b.newContext({ storageState: state, locale: 'es-ES', viewport: { width: 1280, height: 860 }, baseURL: server.origin });
      contexts.push(context);
      const p = await context.newPage();
      if (mesh) await p.addInitScript((m) => localStorage.setItem('korvel.mesh', m), mesh);
      await p.clock.install({ time });
      const requests = [];
      p.on('request', (r) => {
        requests.push({ method: r.method(), url: r.url() });
        if (r.url().includes('/api/v1/')) server.budget.spend(1);
      });
      await server.budget.reserve(8);
      await p.goto('/dashboard/#devices');
      await devicesShown(p);
      // Paused, the page's timers fire only when the test moves the clock.
      if (paused) await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
      return { p, requests };
    }

    const cases = [
      { name: 'a device seen four minutes ago is online', after: 4 * 60e3, want: 'online' },
      { name: 'a device seen six minutes ago is offline', after: 6 * 60e3, want: 'offline' },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const web1 = await server.admin('GET', `/api/v1/nodes/${encodeURIComponent(nodes.web1.id)}`);
        const { p } = await at(Date.parse(web1.LastSeen) + c.after);
        await rowOf(p, 'web-1').waitFor();
        assert.equal(await rowOf(p, 'web-1').locator('.dot').getAttribute('data-state'), c.want);
        if (c.want === 'offline') await screenshot(p, 'devices-offline');
      });
    }

    test('an expired registration shows expired when approved and pending when not', async () => {
      const { p } = await at(Date.now() + 2 * 24 * 3600e3, 'exp');
      await rowOf(p, 'exp-pending').waitFor();
      assert.equal(await rowOf(p, 'exp-approved').locator('.cell-state .badge').textContent(), ES['devices.expired']);
      assert.equal(await rowOf(p, 'exp-pending').locator('.cell-state .badge').textContent(), ES['devices.pending']);
    });

    test('the devices page refreshes every 15 seconds, only while visible and active', async () => {
      const { p, requests } = await at(Date.now(), undefined, { paused: true });
      const nodesGets = () => requests.filter((r) => r.method === 'GET' && /\/api\/v1\/nodes\?/.test(r.url)).length;
      await waitFor('first load', () => nodesGets() === 1);
      await server.budget.reserve(6);
      await p.clock.fastForward(15000);
      await waitFor('refresh after 15 s', () => nodesGets() === 2);

      // Hidden tab: the tick passes; the next visible tick loads once.
      await p.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
      await p.clock.fastForward(15000);
      await p.evaluate(() => delete document.hidden);
      await server.budget.reserve(6);
      await p.clock.fastForward(15000);
      await waitFor('visible tick', () => nodesGets() === 3);

      // Another page: no refresh there.
      await server.budget.reserve(6);
      await p.click('.nav-item[data-page="keys"]');
      await p.locator('#page-keys').waitFor({ state: 'visible' });
      await p.clock.fastForward(15000);
      await p.click('.nav-item[data-page="devices"]');
      await waitFor('devices shown again', () => nodesGets() === 4);
      await server.budget.reserve(6);
      await p.clock.fastForward(15000);
      await waitFor('refresh on devices', () => nodesGets() === 5);
      // A marker request: once it is seen, every earlier one has been too.
      await p.evaluate(() => fetch('/healthz?marker'));
      await waitFor('marker', () => requests.some((r) => r.url.endsWith('/healthz?marker')));
      assert.equal(nodesGets(), 5, 'no refresh while hidden or on another page');
      assert.equal(requests.filter((r) => r.url.includes('/api/v1/auth/preauth-keys')).length, 1, 'keys are not refreshed by the timer');
    });
  });
});

describe('admin', () => {
  test('manages devices and keys; no operators page, not even by its fragment', async () => {
    const { page, rec } = await consoleFor('adam');
    assert.equal(await page.textContent('#signed-in'), `${ES['header.signedInAs'].replace('{actor}', 'adam')} · ${ES['role.admin']}`);
    assert.equal(await page.isVisible('.nav-item[data-page="operators"]'), false);
    await rowOf(page, 'web-1').waitFor();
    assert.equal(await rowOf(page, 'web-1').locator('button', { hasText: ES['devices.delete'] }).isVisible(), true);
    await server.budget.reserve(6);
    await page.evaluate(() => { location.hash = '#operators'; });
    await page.locator('#page-devices').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#page-operators'), false);
    await go(page, 'keys');
    assert.equal(await page.isVisible('#key-form'), true);
    await go(page, 'settings');
    assert.equal(await page.isVisible('#settings-apply'), true);
    await go(page, 'acl');
    assert.equal(await page.isVisible('#acl-save'), true);
    assert.equal(rec.requests.filter((r) => /\/api\/v1\/(operators|admin\/keys)/.test(r.url)).length, 0);
    await screenshot(page, 'acl-admin');
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });
});

describe('viewer', () => {
  test('reads every page and sees no write control', async () => {
    const { page, rec } = await consoleFor('vera');
    assert.equal(await page.textContent('#signed-in'), `${ES['header.signedInAs'].replace('{actor}', 'vera')} · ${ES['role.viewer']}`);
    await rowOf(page, 'web-1').waitFor();
    assert.equal(await page.isVisible('#devices-table th.col-actions'), false);
    assert.equal(await page.locator('#devices-body button:visible', { hasText: ES['devices.delete'] }).count(), 0);
    await screenshot(page, 'devices-viewer');
    const hidden = [
      { page: 'keys', selectors: ['#key-form', '#keys-table th.col-actions'] },
      { page: 'settings', selectors: ['#settings-apply'] },
      { page: 'acl', selectors: ['#acl-save'] },
    ];
    for (const h of hidden) {
      await go(page, h.page);
      for (const s of h.selectors) assert.equal(await page.isVisible(s), false, `${h.page}: ${s}`);
    }
    await page.locator('#keys-body tr').first().waitFor({ state: 'attached' });
    assert.equal(await page.locator('#keys-body button:visible').count(), 0);
    await go(page, 'audit');
    await page.locator('#audit-body tr[data-id]').first().waitFor();
    await go(page, 'account');
    assert.equal(await page.isVisible('#password-form'), true, 'a viewer may change its own password');
    assert.equal(await page.isVisible('.nav-item[data-page="operators"]'), false);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });
});
