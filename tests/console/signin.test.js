// Sign-in screen, language choice and the way back to it (401, sign-out),
// in headless Chromium against a real korvel-server.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Server, openConsole, signIn, assertClean, assertSameOrigin, closeBrowser, i18n, screenshot, waitFor } = require('./lib/harness');

const { tables } = i18n();
const ES = tables.es;
const EN = tables.en;
// The browser's own note about API answers that a test provokes on purpose
// (the first /me without a session is a 401).
const HTTP_NOTE = /^Failed to load resource: the server responded with a status of (401|429)/;

let server;
const opened = [];

async function fresh(opts) {
  const c = await openConsole(server, opts);
  opened.push(c.context);
  return c;
}

before(async () => {
  server = await new Server().start();
  await server.createOperator('olga', 'owner');
  await server.createOperator('luis', 'admin');
  await server.createOperator('nina', 'viewer');
});

after(async () => {
  for (const c of opened) await c.close().catch(() => {});
  await closeBrowser();
  if (server) await server.stop();
});

describe('language', () => {
  // Storage first, then the browser's language, then Spanish.
  const cases = [
    { name: 'stored fr with a German browser falls back to Spanish', stored: 'fr', locale: 'de-DE', want: 'es' },
    { name: 'stored fr with a British English browser takes English', stored: 'fr', locale: 'en-GB', want: 'en' },
    { name: 'nothing stored and a German browser gives Spanish', stored: undefined, locale: 'de-DE', want: 'es' },
    { name: 'nothing stored and an American browser gives English', stored: undefined, locale: 'en-US', want: 'en' },
    { name: 'stored en wins over a Spanish browser', stored: 'en', locale: 'es-ES', want: 'en' },
    { name: 'stored es wins over an English browser', stored: 'es', locale: 'en-GB', want: 'es' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await server.budget.reserve(2);
      const { page, rec } = await fresh({ locale: c.locale, lang: c.stored });
      await page.goto('/dashboard/');
      await page.locator('#login-screen').waitFor({ state: 'visible' });
      const want = tables[c.want];
      assert.equal(await page.textContent('#login-screen h1'), want['login.title']);
      assert.equal(await page.getAttribute('html', 'lang'), c.want);
      assert.equal(await page.title(), want['app.title']);
      assert.equal(await page.textContent('#login-screen .lang-toggle'), want['lang.switchTo']);
      assert.equal(await page.getAttribute('#device-search', 'placeholder'), want['devices.search']);
      await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
    });
  }

  test('the language button switches, stores the choice and keeps it on reload', async () => {
    await server.budget.reserve(3);
    const { page, rec } = await fresh({ locale: 'es-ES' });
    await page.goto('/dashboard/');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#login-screen h1'), ES['login.title']);
    await page.click('#login-screen .lang-toggle');
    assert.equal(await page.textContent('#login-screen h1'), EN['login.title']);
    assert.equal(await page.evaluate(() => localStorage.getItem('korvel.lang')), 'en');
    assert.equal(await page.title(), EN['app.title']);
    await page.reload();
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#login-screen h1'), EN['login.title']);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('a text missing in English falls back to Spanish, and one missing in both shows its key', async () => {
    await server.budget.reserve(2);
    const { page, rec } = await fresh({ locale: 'en-GB' });
    await page.goto('/dashboard/');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    await page.evaluate(() => {
      /* global I18N */
      delete I18N.en['login.title'];
      delete I18N.en['login.lead'];
      delete I18N.es['login.lead'];
    });
    // Switch twice to apply the tables again, ending in English.
    await page.click('#login-screen .lang-toggle');
    await page.click('#login-screen .lang-toggle');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#login-screen h1'), ES['login.title']);
    assert.equal(await page.textContent('#login-screen [data-i18n="login.lead"]'), 'login.lead');
    assert.equal(await page.textContent('#login-screen [data-i18n="login.submit"]'), EN['login.submit']);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });
});

describe('sign-in', () => {
  test('wrong credentials show the failure text and clear the code', async () => {
    const { page, rec } = await fresh({ locale: 'es-ES' });
    await page.goto('/dashboard/');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    await screenshot(page, 'signin');
    const cases = [
      { what: 'wrong password', user: 'olga', password: 'not-the-password', code: async () => '123456' },
      { what: 'unknown user', user: 'nobody', password: 'whatever-password', code: async () => '123456' },
      { what: 'wrong code', user: 'olga', password: server.operators.get('olga').password, code: async () => '000000' },
    ];
    for (const c of cases) {
      await page.fill('#login-username', c.user);
      await page.fill('#login-password', c.password);
      await page.fill('#login-totp', await c.code());
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/v1/operator/login'));
      await page.click('#login-submit');
      assert.equal((await answered).status(), 401, c.what);
      await page.locator('#login-error').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#login-error'), ES['login.failed'], c.what);
      assert.equal(await page.inputValue('#login-totp'), '', c.what);
      assert.equal(await page.isEnabled('#login-submit'), true);
      assert.equal(await page.isVisible('#console'), false);
    }
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('success opens the console with the signed-in line, the role and the password banner', async () => {
    const { page, rec } = await fresh({ locale: 'es-ES' });
    await page.goto('/dashboard/');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    // Typed with capitals and spaces: the console signs in the lower-case name.
    await page.fill('#login-username', '  OLGA ');
    await page.fill('#login-password', server.operators.get('olga').password);
    await page.fill('#login-totp', await server.nextCode('olga'));
    await server.budget.reserve(8);
    await page.click('#login-submit');
    await page.locator('#console').waitFor({ state: 'visible' });
    const login = rec.requests.find((r) => r.url.endsWith('/api/v1/operator/login'));
    assert.deepEqual(JSON.parse(login.body), { username: 'olga', password: server.operators.get('olga').password, totp: login.body && JSON.parse(login.body).totp });
    assert.match(JSON.parse(login.body).totp, /^\d{6}$/);
    assert.equal(login.headers['x-korvel-console'], '1');
    assert.equal(await page.textContent('#signed-in'), `${ES['header.signedInAs'].replace('{actor}', 'olga')} · ${ES['role.owner']}`);
    assert.equal(await page.isVisible('#password-banner'), true);
    assert.equal(await page.textContent('#page-title'), ES['nav.devices']);
    const cookies = await page.context().cookies();
    const cookie = cookies.find((c) => c.name === 'korvel_operator');
    assert.ok(cookie && cookie.httpOnly && cookie.secure && cookie.sameSite === 'Strict', 'operator cookie kept by the browser');
    // Every API call of the console carried the console header.
    for (const r of rec.requests.filter((x) => x.url.includes('/api/v1/'))) assert.equal(r.headers['x-korvel-console'], '1', r.url);
    assertSameOrigin(server, rec);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('an ended session sends any page back to sign-in with the expired text', async () => {
    const { page, rec } = await fresh({ locale: 'en-GB' });
    await signIn(server, page, 'luis');
    await waitFor('devices loaded', () => page.locator('#devices-body tr').count());
    // An owner resets luis's password from the API: every session of his ends.
    const ops = await server.admin('GET', '/api/v1/operators');
    const luis = ops.find((o) => o.username === 'luis');
    const creds = await server.admin('POST', `/api/v1/operators/${luis.id}/reset-password`);
    server.operators.get('luis').password = creds.password;
    await server.budget.reserve(4);
    await page.click('.nav-item[data-page="keys"]');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#login-error'), EN['login.expired']);
    assert.equal(await page.isVisible('#console'), false);
    assert.equal(await page.inputValue('#login-password'), '');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'login-username');
    // The expired text follows a language switch.
    await page.click('#login-screen .lang-toggle');
    assert.equal(await page.textContent('#login-error'), ES['login.expired']);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  test('sign-out returns to the sign-in screen and ends the session', async () => {
    const { page, rec } = await fresh({ locale: 'es-ES' });
    await signIn(server, page, 'nina');
    await waitFor('devices loaded', () => page.locator('#devices-body tr').count());
    await server.budget.reserve(4);
    const out = page.waitForResponse((r) => r.url().endsWith('/api/v1/operator/logout'));
    await page.click('#logout-button');
    assert.equal((await out).status(), 200);
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#login-error'), false);
    const cookies = await page.context().cookies();
    assert.equal(cookies.filter((c) => c.name === 'korvel_operator' && c.value).length, 0);
    await page.reload();
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#login-error'), false);
    await assertClean(page, rec, { allowConsole: [HTTP_NOTE] });
  });

  // Last: it spends the sign-in allowance of 127.0.0.1 and stops the server.
  test('too many attempts show the rate-limit text; an unreachable server the network text', async () => {
    const { page, rec } = await fresh({ locale: 'es-ES' });
    await page.goto('/dashboard/');
    await page.locator('#login-screen').waitFor({ state: 'visible' });
    // Spend the per-address allowance (12) with distinct unknown names, so
    // that no per-account limit is involved. The allowance refills while the
    // page is filled in, slowly on a busy machine; so spend it again right
    // before each try until the page's own request is the one refused.
    let status = 0;
    for (let attempt = 0; attempt < 5 && status !== 429; attempt++) {
      let limited = false;
      for (let i = 0; i < 20 && !limited; i++) {
        const r = await fetch(server.origin + '/api/v1/operator/login', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Korvel-Console': '1' },
          body: JSON.stringify({ username: `ghost${attempt}-${i}`, password: 'x-password', totp: '123456' }),
        });
        limited = r.status === 429;
      }
      assert.ok(limited, 'the sign-in limiter never answered 429');
      await page.fill('#login-username', 'olga');
      await page.fill('#login-password', 'whatever-password');
      await page.fill('#login-totp', '123456');
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/v1/operator/login'));
      await page.click('#login-submit');
      status = (await answered).status();
    }
    assert.equal(status, 429);
    await page.locator('#login-error').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#login-error'), ES['login.rateLimited']);
    assert.equal(await page.inputValue('#login-totp'), '');

    await server.stop();
    await page.fill('#login-totp', '123456');
    await page.click('#login-submit');
    await waitFor('the network text', async () => (await page.textContent('#login-error')) === ES['login.network']);
    assert.equal(await page.isEnabled('#login-submit'), true);
    const csp = await page.evaluate(() => window.__csp);
    assert.deepEqual(csp, []);
    assert.deepEqual(rec.errors, []);
    server = null;
  });
});
