// Checks of the console's four files that need no browser: the translation
// tables and the markup rules that the Content-Security-Policy depends on.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, i18n } = require('./lib/harness');

const DIR = path.join(ROOT, 'pkg', 'server', 'api', 'dashboard');
const read = (f) => fs.readFileSync(path.join(DIR, f), 'utf8');

// Every family and key the console uses, with the placeholders each text
// must keep in both languages.
const REQUIRED = {
  app: ['title'],
  lang: ['switchTo'],
  nav: ['menu', 'devices', 'keys', 'settings', 'acl', 'audit', 'operators', 'account', 'logout'],
  header: ['mesh', 'signedInAs:actor'],
  role: ['owner', 'admin', 'viewer'],
  login: ['title', 'lead', 'username', 'password', 'totp', 'submit', 'help', 'failed', 'expired', 'rateLimited', 'unavailable', 'network'],
  common: ['loading', 'none', 'copy', 'copied', 'copyFailed', 'refresh', 'actions', 'error', 'id', 'user', 'expires', 'created',
    'lastUsed', 'never', 'close', 'yes', 'no', 'days', 'forbidden', 'requestFailed:status'],
  mesh: ['option:id,nodes', 'pendingSuffix:n'],
  devices: ['stat.total', 'stat.online', 'stat.pending', 'stat.users', 'stat.uptime', 'pendingBanner:n', 'search', 'col.name',
    'col.ip', 'col.identity', 'col.lastSeen', 'col.approval', 'col.routes', 'online', 'offline', 'approved', 'pending', 'expired',
    'ephemeral', 'routes.advertised', 'routes.approved', 'approve', 'delete', 'deleteConfirm:name', 'approvedToast',
    'deletedToast', 'approveFailed', 'deleteFailed', 'empty', 'noMatch', 'loadFailed', 'noName'],
  keys: ['title', 'lead', 'create', 'user', 'userPlaceholder', 'days', 'daysPlaceholder', 'tags', 'tagsPlaceholder', 'reusable',
    'ephemeral', 'col.kind', 'used', 'expired', 'reusableBadge', 'singleUse', 'ephemeralBadge', 'revoke', 'revokeConfirm',
    'revoked', 'revokeFailed', 'created', 'createFailed', 'empty', 'loadFailed', 'reveal.title', 'reveal.lead'],
  settings: ['title:id', 'lead', 'requireApproval', 'nodeKeyExpiry', 'preAuthMax', 'apply', 'applied', 'applyFailed', 'loadFailed'],
  acl: ['title', 'lead', 'save', 'saved', 'invalidJSON:error', 'saveFailed', 'loadFailed', 'errorTitle'],
  audit: ['title', 'lead', 'filter', 'col.action', 'col.actor', 'col.detail', 'col.client', 'col.result', 'col.time', 'ok',
    'failed', 'empty', 'noMatch', 'loadFailed'],
  operators: ['title', 'lead', 'create', 'username', 'usernamePlaceholder', 'role', 'col.password', 'passwordPending',
    'passwordSet', 'col.sessions', 'col.lastLogin', 'reset', 'resetTotp', 'resetConfirm:name', 'delete', 'deleteConfirm:name',
    'created', 'createFailed', 'deleted', 'deleteFailed', 'resetDone', 'resetFailed', 'empty', 'loadFailed', 'reveal.title:name',
    'reveal.lead', 'reveal.password', 'reveal.secret', 'reveal.uri'],
  adminkeys: ['title', 'lead', 'create', 'label', 'labelPlaceholder', 'revoke', 'revokeConfirm', 'created', 'createFailed',
    'revoked', 'revokeFailed', 'empty', 'loadFailed', 'reveal.title', 'reveal.lead'],
  account: ['title', 'lead', 'current', 'new', 'confirmNew', 'change', 'changed', 'mismatch', 'changeFailed', 'banner',
    'bannerLink', 'sessionUntil:when', 'viaKey'],
};

function requiredKeys() {
  const out = [];
  for (const [family, keys] of Object.entries(REQUIRED)) {
    for (const k of keys) {
      const [name, vars] = k.split(':');
      out.push({ key: `${family}.${name}`, vars: vars ? vars.split(',') : [] });
    }
  }
  return out;
}

describe('translation tables', () => {
  const { tables } = i18n();

  test('hold exactly the tables es and en, as strict JSON', () => {
    assert.deepEqual(Object.keys(tables), ['es', 'en']);
  });

  test('have the same keys in the same order and no empty value', () => {
    assert.deepEqual(Object.keys(tables.en), Object.keys(tables.es));
    for (const lang of ['es', 'en']) {
      for (const [k, v] of Object.entries(tables[lang])) {
        assert.equal(typeof v, 'string', `${lang}.${k} is not text`);
        assert.notEqual(v.trim(), '', `${lang}.${k} is empty`);
      }
    }
  });

  test('contain every family and key with its placeholders', () => {
    for (const { key, vars } of requiredKeys()) {
      for (const lang of ['es', 'en']) {
        const v = tables[lang][key];
        assert.ok(v !== undefined, `${lang} lacks ${key}`);
        for (const name of vars) assert.ok(v.includes(`{${name}}`), `${lang}.${key} lacks {${name}}`);
      }
    }
  });

  test('use only the known placeholders', () => {
    const known = new Set(['actor', 'status', 'id', 'nodes', 'n', 'name', 'error', 'when']);
    for (const lang of ['es', 'en']) {
      for (const [k, v] of Object.entries(tables[lang])) {
        for (const m of v.matchAll(/\{(\w+)\}/g)) assert.ok(known.has(m[1]), `${lang}.${k} uses {${m[1]}}`);
      }
    }
  });

  const fixed = [
    ['app.title', 'Korvel · Consola', 'Korvel · Console'],
    ['lang.switchTo', 'EN', 'ES'],
    ['common.none', '—', '—'],
  ];
  for (const [key, es, en] of fixed) {
    test(`${key} reads as required`, () => {
      assert.equal(tables.es[key], es);
      assert.equal(tables.en[key], en);
    });
  }

  const mentions = [
    ['login.help', /korvel-server operator create --username <\S+> --role owner/],
    ['keys.reveal.lead', /KORVEL_AUTH_KEY=<\S+> korvel up --server=<host>:50051 --tls-pin=<pin>/],
    ['adminkeys.reveal.lead', /Authorization: Bearer <\S+>/],
    ['account.lead', /korvel-server operator reset-password --reset-totp/],
  ];
  for (const [key, re] of mentions) {
    test(`${key} shows the command in both languages`, () => {
      assert.match(tables.es[key], re);
      assert.match(tables.en[key], re);
    });
  }
});

describe('files', () => {
  test('the console is exactly four files', () => {
    assert.deepEqual(fs.readdirSync(DIR).sort(), ['app.js', 'i18n.js', 'index.html', 'styles.css']);
  });

  const html = read('index.html');

  test('index.html has no inline script, style or handler', () => {
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
      assert.match(m[1], /\bsrc=/, 'inline script');
      assert.equal(m[2].trim(), '', 'script with a body');
    }
    assert.doesNotMatch(html, /<style\b/i, 'style element');
    assert.doesNotMatch(html, /\sstyle\s*=/i, 'style attribute');
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'event handler attribute');
    assert.doesNotMatch(html, /javascript:/i, 'javascript: URL');
  });

  test('index.html loads the stylesheet, then i18n.js and app.js deferred', () => {
    const css = html.indexOf('/dashboard/styles.css');
    const i18nAt = html.search(/<script src="\/dashboard\/i18n\.js" defer><\/script>/);
    const appAt = html.search(/<script src="\/dashboard\/app\.js" defer><\/script>/);
    assert.ok(css > 0 && i18nAt > css && appAt > i18nAt, 'order: styles.css, i18n.js, app.js (both deferred)');
  });

  test('every data-i18n key of the markup exists', () => {
    const { tables } = i18n();
    const keys = [...html.matchAll(/data-i18n(?:-placeholder)?="([^"]+)"/g)].map((m) => m[1]);
    assert.ok(keys.length > 50);
    for (const k of keys) assert.ok(k in tables.es, `unknown key ${k}`);
  });

  test('nothing is loaded from another origin', () => {
    for (const f of ['index.html', 'app.js', 'styles.css']) {
      const src = read(f);
      assert.doesNotMatch(src, /(?:src|href)\s*=\s*["'](?:https?:)?\/\//i, `${f} links another origin`);
      assert.doesNotMatch(src, /url\(\s*["']?(?:https?:)?\/\//i, `${f} loads a remote url()`);
      assert.doesNotMatch(src, /@import/i, `${f} imports`);
      assert.doesNotMatch(src, /fetch\(\s*["']https?:/i, `${f} fetches another origin`);
    }
  });

  test('app.js never parses data as HTML or code', () => {
    const js = read('app.js');
    for (const re of [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function\(/,
      /setAttribute\(\s*['"]style['"]/, /setAttribute\(\s*['"]on/]) {
      assert.doesNotMatch(js, re);
    }
  });
});
