// Korvel operator console. Plain DOM code, no framework and no build step.
//
// Everything that comes from the API reaches the page through textContent,
// text nodes or attributes of elements built here; nothing is ever parsed as
// HTML, so a hostile hostname or audit detail stays inert text.
(function () {
  'use strict';

  const API = '/api/v1';
  const REFRESH_MS = 15000;
  const ONLINE_MS = 5 * 60 * 1000;
  const AUDIT_LIMIT = 200;
  const TOAST_MS = 4000;
  const PAGES = ['devices', 'keys', 'settings', 'acl', 'audit', 'operators', 'account'];
  const SAMPLE_POLICY = JSON.stringify({ acls: [{ action: 'accept', src: ['*'], dst: ['*:*'] }] }, null, 2) + '\n';
  const TABLES = (typeof I18N === 'object' && I18N) || { es: {}, en: {} };

  const state = {
    me: null,
    mesh: 'default',
    meshes: [],
    page: null,
    devices: [],
    audit: [],
    timer: null,
    lang: 'es',
    // Device rows by node id, kept across refreshes so that a refresh only
    // rebuilds the rows whose data changed.
    rows: new Map(),
    rowsMesh: null,
    deviceLoads: 0,
  };

  // ---------------------------------------------------------------------
  // Small helpers

  const $ = (id) => document.getElementById(id);

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function storageSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* storage blocked: keep going */ }
  }

  function el(tag, opts, children) {
    const node = document.createElement(tag);
    if (opts) {
      if (opts.cls) node.className = opts.cls;
      if (opts.text !== undefined && opts.text !== null) node.textContent = String(opts.text);
      if (opts.title) node.title = opts.title;
      if (opts.type) node.type = opts.type;
      if (opts.attrs) for (const k of Object.keys(opts.attrs)) node.setAttribute(k, String(opts.attrs[k]));
      if (opts.onclick) node.addEventListener('click', opts.onclick);
    }
    if (children) for (const c of children) if (c) node.appendChild(c);
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // Field names of stored records arrive as Go-style names (IPAddress) from
  // the server; other builds may use snake_case (ip_address). Accept both.
  function snake(name) {
    return name.replace(/([A-Z]+)([A-Z][a-z])/g, '$1_$2').replace(/([a-z0-9])([A-Z])/g, '$1_$2').toLowerCase();
  }
  function field(rec, name) {
    if (!rec || typeof rec !== 'object') return undefined;
    if (rec[name] !== undefined) return rec[name];
    return rec[snake(name)];
  }
  function text(rec, name) {
    const v = field(rec, name);
    return v === undefined || v === null ? '' : String(v);
  }
  function list(v) {
    if (Array.isArray(v)) return v.map((x) => String(x).trim()).filter(Boolean);
    if (typeof v === 'string') return v.split(',').map((x) => x.trim()).filter(Boolean);
    return [];
  }

  // ---------------------------------------------------------------------
  // Language

  function t(key, vars) {
    const table = TABLES[state.lang] || {};
    let s = table[key];
    if (typeof s !== 'string' || s === '') s = (TABLES.es || {})[key];
    if (typeof s !== 'string' || s === '') s = key;
    if (vars) s = s.replace(/\{(\w+)\}/g, (m, name) => (vars[name] !== undefined ? String(vars[name]) : m));
    return s;
  }

  function pickLanguage() {
    const stored = storageGet('korvel.lang');
    if (stored === 'es' || stored === 'en') return stored;
    const nav = String((navigator.languages && navigator.languages[0]) || navigator.language || '').toLowerCase();
    return nav.startsWith('en') ? 'en' : 'es';
  }

  function locale() {
    return state.lang === 'en' ? 'en-GB' : 'es-ES';
  }

  function applyLanguage() {
    document.documentElement.lang = state.lang;
    document.title = t('app.title');
    for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.getAttribute('data-i18n'));
    for (const node of document.querySelectorAll('[data-i18n-placeholder]'))
      node.setAttribute('placeholder', t(node.getAttribute('data-i18n-placeholder')));
    setPageTitle();
    writeSignedIn();
    renderMeshOptions();
    const loginErr = $('login-error');
    if (loginErr && loginErr.getAttribute('data-key')) loginErr.textContent = t(loginErr.getAttribute('data-key'));
    const settingsTitle = $('settings-title');
    if (settingsTitle) settingsTitle.textContent = t('settings.title', { id: state.mesh });
  }

  function switchLanguage() {
    state.lang = state.lang === 'en' ? 'es' : 'en';
    storageSet('korvel.lang', state.lang);
    applyLanguage();
    if (state.me && state.page) loadPage(state.page);
  }

  function fmtDate(v) {
    if (v === undefined || v === null || v === '') return t('common.none');
    const d = new Date(v);
    if (isNaN(d.getTime())) return t('common.none');
    const y = d.getUTCFullYear();
    if (y <= 1 || y === 1970) return t('common.none');
    try {
      return new Intl.DateTimeFormat(locale(), { dateStyle: 'medium', timeStyle: 'short' }).format(d);
    } catch (e) {
      return d.toLocaleString(locale());
    }
  }

  function dateValue(v) {
    if (!v) return null;
    const d = new Date(v);
    if (isNaN(d.getTime())) return null;
    const y = d.getUTCFullYear();
    if (y <= 1 || y === 1970) return null;
    return d;
  }

  // ---------------------------------------------------------------------
  // Toasts, confirmation, reveal panels

  function toast(message, kind) {
    const box = $('toasts');
    const node = el('div', { cls: 'toast ' + (kind === 'error' ? 'toast-error' : 'toast-success'), text: message, attrs: { role: kind === 'error' ? 'alert' : 'status' } });
    box.appendChild(node);
    setTimeout(() => node.remove(), TOAST_MS);
  }

  function fail(err, fallbackKey) {
    if (err && (err.status === 401 || err.aborted)) return;
    console.error('korvel console:', fallbackKey, err && err.status, err);
    toast((err && err.message) || t(fallbackKey), 'error');
  }

  let confirmResolve = null;
  function confirmAction(message) {
    const dlg = $('confirm-dialog');
    $('confirm-text').textContent = message;
    return new Promise((resolve) => {
      if (confirmResolve) confirmResolve(false);
      confirmResolve = resolve;
      if (typeof dlg.showModal === 'function') {
        if (!dlg.open) dlg.showModal();
      } else {
        resolve(window.confirm(message));
        confirmResolve = null;
        return;
      }
      $('confirm-no').focus();
    });
  }
  function closeConfirm(answer) {
    const dlg = $('confirm-dialog');
    if (dlg.open) dlg.close();
    const r = confirmResolve;
    confirmResolve = null;
    if (r) r(answer);
  }

  async function copyText(value) {
    try {
      await navigator.clipboard.writeText(value);
      toast(t('common.copied'), 'success');
    } catch (e) {
      console.error('korvel console: copy failed', e);
      toast(t('common.copyFailed'), 'error');
    }
  }

  function chip(value, copyOnClick) {
    if (!copyOnClick) return el('code', { cls: 'chip', text: value });
    return el('button', { cls: 'chip chip-copy', type: 'button', text: value, title: t('common.copy'), onclick: () => copyText(value) });
  }

  // rows: [{label, value}]
  function reveal(panel, title, lead, rows) {
    clear(panel);
    const head = el('div', { cls: 'reveal-head' }, [
      el('h3', { text: title }),
      el('button', { cls: 'btn btn-ghost btn-small reveal-close', type: 'button', text: t('common.close'), onclick: () => { clear(panel); panel.hidden = true; } }),
    ]);
    panel.appendChild(head);
    if (lead) panel.appendChild(el('p', { cls: 'reveal-lead', text: lead }));
    for (const r of rows) {
      panel.appendChild(el('div', { cls: 'reveal-row' }, [
        el('span', { cls: 'reveal-label', text: r.label }),
        el('code', { cls: 'chip reveal-value', text: r.value }),
        el('button', { cls: 'btn btn-ghost btn-small', type: 'button', text: t('common.copy'), onclick: () => copyText(r.value) }),
      ]));
    }
    panel.hidden = false;
  }

  function hideReveal(panel) {
    clear(panel);
    panel.hidden = true;
  }

  // A table body holding one message row (loading, empty, failure).
  function messageRow(tbody, message, cls) {
    clear(tbody);
    const cols = tbody.parentElement.querySelectorAll('thead th').length || 1;
    tbody.appendChild(el('tr', { cls: 'row-message ' + (cls || '') }, [el('td', { text: message, attrs: { colspan: cols } })]));
  }

  // ---------------------------------------------------------------------
  // Requests

  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // Requests cut short because the page is being left (a reload, a
  // navigation) are not failures to report.
  let leaving = false;
  window.addEventListener('pagehide', () => { leaving = true; });
  window.addEventListener('pageshow', () => { leaving = false; });

  // Every call but the sign-in goes through here: the console header, same
  // origin cookies, 401 back to the sign-in screen, and error bodies turned
  // into the error's message.
  async function api(method, path, opts) {
    opts = opts || {};
    let url = API + path;
    if (opts.mesh) url += (url.indexOf('?') >= 0 ? '&' : '?') + 'mesh=' + encodeURIComponent(state.mesh);
    const init = { method, headers: { 'X-Korvel-Console': '1' }, credentials: 'same-origin', cache: 'no-store' };
    if (opts.body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(opts.body);
    }
    let res;
    try {
      res = await fetch(url, init);
    } catch (e) {
      const err = new ApiError('', 0);
      err.aborted = leaving;
      throw err;
    }
    if (res.status === 401) {
      // Parallel calls may all come back 401; only the first one moves to the
      // sign-in screen, so the expired message stays.
      if (state.me) showSignIn('login.expired');
      else if ($('login-screen').hidden) showSignIn(null);
      throw new ApiError('', 401);
    }
    let data = {};
    try {
      const body = await res.text();
      data = body ? JSON.parse(body) : {};
    } catch (e) {
      data = {};
    }
    if (data === null || typeof data !== 'object') data = {};
    if (!res.ok) {
      let message = typeof data.error === 'string' && data.error ? data.error : '';
      if (!message) message = res.status === 403 ? t('common.forbidden') : t('common.requestFailed', { status: res.status });
      throw new ApiError(message, res.status);
    }
    return data;
  }

  const enc = (id) => encodeURIComponent(id);

  // ---------------------------------------------------------------------
  // Screens

  function showSignIn(messageKey) {
    state.me = null;
    stopRefresh();
    closeConfirm(false);
    $('console').hidden = true;
    $('login-screen').hidden = false;
    document.body.classList.remove('booting', 'role-owner', 'role-admin', 'role-viewer');
    $('login-password').value = '';
    $('login-totp').value = '';
    const err = $('login-error');
    if (messageKey) {
      err.textContent = t(messageKey);
      err.setAttribute('data-key', messageKey);
      err.hidden = false;
    } else {
      err.textContent = '';
      err.removeAttribute('data-key');
      err.hidden = true;
    }
    $('login-username').focus();
  }

  function loginError(key) {
    const err = $('login-error');
    err.textContent = t(key);
    err.setAttribute('data-key', key);
    err.hidden = false;
  }

  async function openConsole(me) {
    state.me = me;
    $('login-screen').hidden = true;
    $('console').hidden = false;
    const body = document.body;
    body.classList.remove('booting', 'role-owner', 'role-admin', 'role-viewer');
    body.classList.add('role-' + (['owner', 'admin', 'viewer'].includes(me.role) ? me.role : 'viewer'));
    $('password-banner').hidden = me.password_change_required !== true;
    writeSignedIn();
    await loadMeshes();
    if (state.me !== me) return;
    showPage(location.hash.replace(/^#/, ''));
    startRefresh();
  }

  function writeSignedIn() {
    const line = $('signed-in');
    if (!line) return;
    if (!state.me) {
      line.textContent = '';
      return;
    }
    const who = state.me.username || state.me.actor || '';
    line.textContent = t('header.signedInAs', { actor: who }) + ' · ' + t('role.' + state.me.role);
  }

  // ---------------------------------------------------------------------
  // Navigation

  function pageAllowed(name) {
    if (!PAGES.includes(name)) return false;
    if (name === 'operators') return !!state.me && state.me.role === 'owner';
    return true;
  }

  function setPageTitle() {
    const title = $('page-title');
    if (!title) return;
    const item = state.page && document.querySelector('.nav-item[data-page="' + state.page + '"] [data-i18n]');
    title.textContent = item ? item.textContent : '';
  }

  function showPage(name) {
    if (!pageAllowed(name)) name = 'devices';
    state.page = name;
    for (const item of document.querySelectorAll('.nav-item')) {
      const on = item.getAttribute('data-page') === name;
      item.classList.toggle('active', on);
      if (on) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    for (const section of document.querySelectorAll('.page')) section.hidden = section.getAttribute('data-page') !== name;
    setPageTitle();
    setMenu(false);
    loadPage(name);
  }

  function loadPage(name) {
    switch (name) {
      case 'devices': return loadDevicesPage();
      case 'keys': return loadKeys();
      case 'settings': return loadSettings();
      case 'acl': return loadPolicy();
      case 'audit': return loadAudit();
      case 'operators': return Promise.all([loadOperators(), loadAdminKeys()]);
      case 'account': return renderAccount();
    }
    return undefined;
  }

  function setMenu(open) {
    document.body.classList.toggle('menu-open', open);
    $('menu-button').setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  // ---------------------------------------------------------------------
  // Refresh of the devices page

  function startRefresh() {
    stopRefresh();
    state.timer = setInterval(() => {
      if (state.me && !document.hidden && state.page === 'devices') loadDevicesPage(true);
    }, REFRESH_MS);
  }
  function stopRefresh() {
    if (state.timer) clearInterval(state.timer);
    state.timer = null;
  }

  // ---------------------------------------------------------------------
  // Meshes

  function renderMeshOptions() {
    const select = $('mesh-select');
    if (!select || !state.meshes.length) return;
    clear(select);
    for (const m of state.meshes) {
      const id = String(m.mesh_id);
      let label = t('mesh.option', { id, nodes: Number(m.node_count) || 0 });
      if (Number(m.pending_count) > 0) label += t('mesh.pendingSuffix', { n: Number(m.pending_count) });
      const opt = el('option', { text: label });
      opt.value = id;
      select.appendChild(opt);
    }
    select.value = state.mesh;
  }

  async function loadMeshes() {
    let meshes;
    try {
      meshes = await api('GET', '/meshes');
    } catch (e) {
      fail(e, 'common.error');
      return;
    }
    if (!Array.isArray(meshes) || meshes.length === 0) return;
    state.meshes = meshes.filter((m) => m && typeof m.mesh_id === 'string');
    if (!state.meshes.length) return;
    if (!state.meshes.some((m) => m.mesh_id === state.mesh)) {
      state.mesh = state.meshes[0].mesh_id;
      storageSet('korvel.mesh', state.mesh);
    }
    renderMeshOptions();
  }

  function onMeshChange() {
    state.mesh = $('mesh-select').value || 'default';
    storageSet('korvel.mesh', state.mesh);
    $('settings-title').textContent = t('settings.title', { id: state.mesh });
    for (const id of ['key-reveal']) hideReveal($(id));
    if (state.page) loadPage(state.page);
  }

  // ---------------------------------------------------------------------
  // Devices

  function deviceInfo(n) {
    const id = text(n, 'ID');
    const name = text(n, 'Hostname');
    const ip = text(n, 'IPAddress');
    const os = [text(n, 'OS'), text(n, 'OSVersion')].filter(Boolean).join(' ');
    const user = text(n, 'User');
    const tags = list(field(n, 'Tags'));
    const approved = field(n, 'Approved') === true;
    const ephemeral = field(n, 'Ephemeral') === true;
    const seen = dateValue(text(n, 'LastSeen'));
    const expiry = dateValue(text(n, 'KeyExpiry'));
    const now = Date.now();
    const online = !!seen && now - seen.getTime() < ONLINE_MS;
    let st = 'approved';
    if (!approved) st = 'pending';
    else if (expiry && expiry.getTime() < now) st = 'expired';
    const advertised = list(field(n, 'AdvertisedRoutes'));
    const approvedRoutes = list(field(n, 'ApprovedRoutes'));
    const search = [name, ip, user, tags.join(' '), os].join('\n').toLowerCase();
    return { id, name, ip, os, user, tags, approved, ephemeral, lastSeen: text(n, 'LastSeen'), online, st, advertised, approvedRoutes, search };
  }

  function deviceSignature(d) {
    return JSON.stringify([d.name, d.ip, d.os, d.user, d.tags, d.ephemeral, d.lastSeen, d.online, d.st, d.advertised, d.approvedRoutes, state.lang]);
  }

  function routeList(label, routes, cls) {
    return el('div', { cls: 'routes ' + cls }, [el('span', { cls: 'routes-label', text: label }), el('span', { cls: 'routes-list', text: routes.join(', ') })]);
  }

  function buildDeviceRow(d) {
    const tr = el('tr', { cls: 'device-row', attrs: { 'data-id': d.id } });
    const shownName = d.name || t('devices.noName');
    tr.appendChild(el('td', { cls: 'cell-name' }, [el('div', { cls: 'name-cell' }, [
      el('span', { cls: 'dot ' + (d.online ? 'dot-online' : 'dot-offline'), title: t(d.online ? 'devices.online' : 'devices.offline'), attrs: { 'data-state': d.online ? 'online' : 'offline', 'aria-label': t(d.online ? 'devices.online' : 'devices.offline') } }),
      el('div', { cls: 'name-block' }, [
        el('span', { cls: 'device-name' + (d.name ? '' : ' muted'), text: shownName }),
        d.os ? el('span', { cls: 'device-os', text: d.os }) : null,
      ]),
    ])]));
    tr.appendChild(el('td', { cls: 'cell-ip' }, [d.ip ? chip(d.ip, true) : el('span', { cls: 'muted', text: t('common.none') })]));
    const ident = el('td', { cls: 'cell-identity' });
    ident.appendChild(el('span', { cls: 'device-user', text: d.user || t('common.none') }));
    for (const tag of d.tags) ident.appendChild(el('span', { cls: 'badge badge-tag', text: tag }));
    if (d.ephemeral) ident.appendChild(el('span', { cls: 'badge badge-amber', text: t('devices.ephemeral') }));
    tr.appendChild(ident);
    tr.appendChild(el('td', { cls: 'cell-seen', text: fmtDate(d.lastSeen) }));
    const stateCls = d.st === 'approved' ? 'badge-green' : d.st === 'pending' ? 'badge-amber' : 'badge-red';
    tr.appendChild(el('td', { cls: 'cell-state' }, [el('span', { cls: 'badge ' + stateCls, text: t('devices.' + d.st), attrs: { 'data-state': d.st } })]));
    const routes = el('td', { cls: 'cell-routes' });
    if (d.advertised.length || d.approvedRoutes.length) {
      if (d.advertised.length) routes.appendChild(routeList(t('devices.routes.advertised'), d.advertised, 'routes-advertised'));
      if (d.approvedRoutes.length) routes.appendChild(routeList(t('devices.routes.approved'), d.approvedRoutes, 'routes-approved'));
    } else {
      routes.appendChild(el('span', { cls: 'muted', text: t('common.none') }));
    }
    tr.appendChild(routes);
    const cell = el('td', { cls: 'cell-actions write' });
    const actions = cell.appendChild(el('div', { cls: 'actions' }));
    if (d.st === 'pending') actions.appendChild(el('button', { cls: 'btn btn-small btn-primary', type: 'button', text: t('devices.approve'), onclick: () => approveDevice(d.id) }));
    actions.appendChild(el('button', { cls: 'btn btn-small btn-danger-ghost', type: 'button', text: t('devices.delete'), onclick: () => deleteDevice(d.id, shownName) }));
    tr.appendChild(cell);
    return tr;
  }

  async function loadDevicesPage(quiet) {
    await Promise.all([loadStats(), loadDevices(quiet)]);
  }

  async function loadStats() {
    try {
      const s = await api('GET', '/dashboard/stats', { mesh: true });
      const num = (v) => (v === undefined || v === null ? t('common.none') : String(v));
      $('stat-total').textContent = num(s.total_nodes);
      $('stat-online').textContent = num(s.online_nodes);
      $('stat-pending').textContent = num(s.pending_nodes);
      $('stat-users').textContent = num(s.users);
      $('stat-uptime').textContent = num(s.server_uptime);
    } catch (e) {
      fail(e, 'devices.loadFailed');
    }
  }

  async function loadDevices() {
    const tbody = $('devices-body');
    const load = ++state.deviceLoads;
    const mesh = state.mesh;
    if (state.rowsMesh !== mesh) {
      state.rows.clear();
      state.rowsMesh = mesh;
      messageRow(tbody, t('common.loading'), 'row-loading');
    }
    let nodes;
    try {
      nodes = await api('GET', '/nodes', { mesh: true });
    } catch (e) {
      if (load !== state.deviceLoads) return;
      if (e.status !== 401) {
        state.rows.clear();
        state.rowsMesh = null;
        messageRow(tbody, t('devices.loadFailed'), 'row-failed');
      }
      fail(e, 'devices.loadFailed');
      return;
    }
    // A later load (another mesh, a newer refresh) owns the table now.
    if (load !== state.deviceLoads || mesh !== state.mesh) return;
    state.devices = Array.isArray(nodes) ? nodes : [];
    renderDevices();
  }

  function renderDevices() {
    const tbody = $('devices-body');
    const infos = state.devices.map(deviceInfo);
    const pending = infos.filter((d) => !d.approved).length;
    const banner = $('pending-banner');
    banner.textContent = pending ? t('devices.pendingBanner', { n: pending }) : '';
    banner.hidden = pending === 0;

    // Rows are reused when their data is unchanged; only new or changed
    // devices are built, and the body is reordered in one fragment.
    const next = new Map();
    const order = [];
    let same = state.rows.size === infos.length;
    for (const d of infos) {
      const sig = deviceSignature(d);
      let entry = state.rows.get(d.id);
      if (!entry || entry.sig !== sig) {
        entry = { row: buildDeviceRow(d), sig, search: d.search };
        same = false;
      }
      next.set(d.id, entry);
      order.push(entry.row);
    }
    if (same) {
      // Same rows in the same order: a refresh that changed nothing must not
      // touch the DOM at all.
      const current = tbody.querySelectorAll('tr.device-row');
      if (current.length !== order.length) same = false;
      else for (let i = 0; i < order.length && same; i++) if (current[i] !== order[i]) same = false;
    }
    state.rows = next;
    if (!same) {
      const frag = document.createDocumentFragment();
      for (const row of order) frag.appendChild(row);
      clear(tbody);
      tbody.appendChild(frag);
    }
    applyDeviceFilter();
  }

  function applyDeviceFilter() {
    const tbody = $('devices-body');
    const q = $('device-search').value.trim().toLowerCase();
    let shown = 0;
    for (const entry of state.rows.values()) {
      const hide = q !== '' && !entry.search.includes(q);
      if (entry.row.hidden !== hide) entry.row.hidden = hide;
      if (!hide) shown++;
    }
    let msg = tbody.querySelector('tr.row-message');
    const want = state.rows.size === 0 ? t('devices.empty') : shown === 0 ? t('devices.noMatch') : null;
    if (!want) {
      if (msg) msg.remove();
      return;
    }
    if (!msg) {
      const cols = tbody.parentElement.querySelectorAll('thead th').length;
      msg = el('tr', { cls: 'row-message' }, [el('td', { attrs: { colspan: cols } })]);
      tbody.appendChild(msg);
    }
    msg.className = 'row-message ' + (state.rows.size === 0 ? 'row-empty' : 'row-nomatch');
    msg.firstChild.textContent = want;
  }

  async function approveDevice(id) {
    try {
      await api('POST', '/nodes/' + enc(id) + '/approve', { mesh: true });
      toast(t('devices.approvedToast'), 'success');
    } catch (e) {
      fail(e, 'devices.approveFailed');
      return;
    }
    loadMeshes();
    loadDevicesPage();
  }

  async function deleteDevice(id, name) {
    if (!(await confirmAction(t('devices.deleteConfirm', { name })))) return;
    try {
      await api('DELETE', '/nodes/' + enc(id), { mesh: true });
      toast(t('devices.deletedToast'), 'success');
    } catch (e) {
      fail(e, 'devices.deleteFailed');
      return;
    }
    loadMeshes();
    loadDevicesPage();
  }

  // ---------------------------------------------------------------------
  // Pre-auth keys

  async function loadKeys() {
    const tbody = $('keys-body');
    if (!tbody.querySelector('tr:not(.row-message)')) messageRow(tbody, t('common.loading'), 'row-loading');
    let keys;
    try {
      keys = await api('GET', '/auth/preauth-keys', { mesh: true });
    } catch (e) {
      if (e.status !== 401) messageRow(tbody, t('keys.loadFailed'), 'row-failed');
      fail(e, 'keys.loadFailed');
      return;
    }
    keys = Array.isArray(keys) ? keys : [];
    if (!keys.length) {
      messageRow(tbody, t('keys.empty'), 'row-empty');
      return;
    }
    const frag = document.createDocumentFragment();
    const now = Date.now();
    for (const k of keys) {
      const id = text(k, 'ID');
      const exp = dateValue(text(k, 'Expiration'));
      // The zero time is a key that never expires (the bootstrap key), not
      // one that expired long ago; a revoked key carries the Unix epoch.
      const never = /^0001-01-01T00:00:00/.test(text(k, 'Expiration'));
      const used = field(k, 'Used') === true;
      const reusable = field(k, 'Reusable') === true;
      const kind = el('td', { cls: 'cell-kind' });
      if (used && !reusable) kind.appendChild(el('span', { cls: 'badge badge-muted', text: t('keys.used') }));
      else if (!never && (!exp || exp.getTime() <= now)) kind.appendChild(el('span', { cls: 'badge badge-red', text: t('keys.expired') }));
      else if (reusable) kind.appendChild(el('span', { cls: 'badge badge-teal', text: t('keys.reusableBadge') }));
      else kind.appendChild(el('span', { cls: 'badge badge-green', text: t('keys.singleUse') }));
      if (field(k, 'Ephemeral') === true) kind.appendChild(el('span', { cls: 'badge badge-amber', text: t('keys.ephemeralBadge') }));
      const tags = el('td', { cls: 'cell-tags' });
      const tagList = list(field(k, 'Tags'));
      if (tagList.length) for (const tag of tagList) tags.appendChild(el('span', { cls: 'badge badge-tag', text: tag }));
      else tags.appendChild(el('span', { cls: 'muted', text: t('common.none') }));
      const actions = el('td', { cls: 'cell-actions write' }, [el('div', { cls: 'actions' }, [
        el('button', { cls: 'btn btn-small btn-danger-ghost', type: 'button', text: t('keys.revoke'), onclick: () => revokeKey(id) }),
      ])]);
      frag.appendChild(el('tr', { attrs: { 'data-id': id } }, [
        el('td', {}, [el('code', { cls: 'chip', text: id })]),
        kind,
        el('td', { text: text(k, 'User') || t('common.none') }),
        tags,
        el('td', { text: fmtDate(text(k, 'Expiration')) }),
        actions,
      ]));
    }
    clear(tbody);
    tbody.appendChild(frag);
  }

  async function createKey(ev) {
    ev.preventDefault();
    const days = Number($('key-days').value || 0);
    if (!Number.isInteger(days) || days < 0 || days > 3650) {
      $('key-days').focus();
      toast(t('keys.createFailed'), 'error');
      return;
    }
    const body = {
      user_id: $('key-user').value.trim(),
      reusable: $('key-reusable').checked,
      ephemeral: $('key-ephemeral').checked,
      auto_tags: $('key-tags').value.split(',').map((s) => s.trim()).filter(Boolean),
      expires_in_days: days,
    };
    const button = $('key-create');
    button.disabled = true;
    let res;
    try {
      res = await api('POST', '/auth/preauth-keys', { mesh: true, body });
    } catch (e) {
      fail(e, 'keys.createFailed');
      return;
    } finally {
      button.disabled = false;
    }
    toast(t('keys.created'), 'success');
    reveal($('key-reveal'), t('keys.reveal.title'), t('keys.reveal.lead'), [
      { label: t('common.id'), value: String(res.id || '') },
      { label: t('keys.reveal.key'), value: String(res.key || '') },
    ]);
    $('key-form').reset();
    $('key-days').value = '0';
    loadMeshes();
    loadKeys();
  }

  async function revokeKey(id) {
    if (!(await confirmAction(t('keys.revokeConfirm')))) return;
    try {
      await api('DELETE', '/auth/preauth-keys/' + enc(id), { mesh: true });
      toast(t('keys.revoked'), 'success');
    } catch (e) {
      fail(e, 'keys.revokeFailed');
      return;
    }
    loadMeshes();
    loadKeys();
  }

  // ---------------------------------------------------------------------
  // Mesh settings

  async function loadSettings() {
    $('settings-title').textContent = t('settings.title', { id: state.mesh });
    let s;
    try {
      s = await api('GET', '/mesh/settings', { mesh: true });
    } catch (e) {
      fail(e, 'settings.loadFailed');
      return;
    }
    $('settings-approval').checked = s.require_approval === true;
    $('settings-expiry').value = String(Number.isFinite(s.node_key_expiry_days) ? s.node_key_expiry_days : 0);
    $('settings-max').value = String(Number.isFinite(s.pre_auth_key_max_days) && s.pre_auth_key_max_days > 0 ? s.pre_auth_key_max_days : 90);
  }

  async function applySettings(ev) {
    ev.preventDefault();
    const body = {
      require_approval: $('settings-approval').checked,
      node_key_expiry_days: Math.trunc(Number($('settings-expiry').value || 0)),
      pre_auth_key_max_days: Math.trunc(Number($('settings-max').value || 0)),
    };
    const button = $('settings-apply');
    button.disabled = true;
    try {
      await api('PUT', '/mesh/settings', { mesh: true, body });
      toast(t('settings.applied'), 'success');
    } catch (e) {
      fail(e, 'settings.applyFailed');
      return;
    } finally {
      button.disabled = false;
    }
    loadSettings();
  }

  // ---------------------------------------------------------------------
  // Access policy

  function policyError(title, message) {
    $('acl-error-title').textContent = title;
    $('acl-error-text').textContent = message;
    $('acl-error').hidden = false;
  }
  function clearPolicyError() {
    $('acl-error').hidden = true;
    $('acl-error-title').textContent = '';
    $('acl-error-text').textContent = '';
  }

  async function loadPolicy() {
    clearPolicyError();
    const editor = $('acl-editor');
    if (!editor.value) editor.value = SAMPLE_POLICY;
    let res;
    try {
      res = await api('GET', '/mesh/acl', { mesh: true });
    } catch (e) {
      fail(e, 'acl.loadFailed');
      return;
    }
    const policy = typeof res.policy === 'string' ? res.policy : '';
    editor.value = policy.trim() ? policy : SAMPLE_POLICY;
  }

  async function savePolicy() {
    clearPolicyError();
    const policy = $('acl-editor').value;
    try {
      JSON.parse(policy);
    } catch (e) {
      policyError(t('common.error'), t('acl.invalidJSON', { error: e.message }));
      return;
    }
    const button = $('acl-save');
    button.disabled = true;
    try {
      await api('PUT', '/mesh/acl', { mesh: true, body: { policy } });
      toast(t('acl.saved'), 'success');
    } catch (e) {
      if (e.status === 400) {
        console.error('korvel console: policy refused', e);
        policyError(t('acl.errorTitle'), e.message || t('acl.saveFailed'));
      } else {
        fail(e, 'acl.saveFailed');
      }
    } finally {
      button.disabled = false;
    }
  }

  // ---------------------------------------------------------------------
  // Audit log

  async function loadAudit() {
    const tbody = $('audit-body');
    if (!tbody.querySelector('tr:not(.row-message)')) messageRow(tbody, t('common.loading'), 'row-loading');
    let events;
    try {
      events = await api('GET', '/audit?limit=' + AUDIT_LIMIT, { mesh: true });
    } catch (e) {
      if (e.status !== 401) {
        state.audit = [];
        messageRow(tbody, t('audit.loadFailed'), 'row-failed');
      }
      fail(e, 'audit.loadFailed');
      return;
    }
    state.audit = (Array.isArray(events) ? events : []).map((ev) => {
      const row = el('tr', { attrs: { 'data-id': text(ev, 'ID') } }, [
        el('td', {}, [el('span', { cls: 'badge badge-teal', text: text(ev, 'Action') })]),
        el('td', { cls: 'cell-actor', text: text(ev, 'Actor') || t('common.none'), title: text(ev, 'Actor') }),
        el('td', { cls: 'cell-detail', text: text(ev, 'Detail') || t('common.none') }),
        el('td', { cls: 'cell-client', text: text(ev, 'ClientIP') || t('common.none') }),
        el('td', {}, [field(ev, 'Success') === true ? el('span', { cls: 'badge badge-green', text: t('audit.ok') }) : el('span', { cls: 'badge badge-red', text: t('audit.failed') })]),
        el('td', { cls: 'cell-time', text: fmtDate(text(ev, 'CreatedAt')) }),
      ]);
      const search = [text(ev, 'Action'), text(ev, 'Actor'), text(ev, 'Detail'), text(ev, 'ClientIP')].join('\n').toLowerCase();
      return { row, search };
    });
    clear(tbody);
    const frag = document.createDocumentFragment();
    for (const a of state.audit) frag.appendChild(a.row);
    tbody.appendChild(frag);
    applyAuditFilter();
  }

  function applyAuditFilter() {
    const tbody = $('audit-body');
    const q = $('audit-filter').value.trim().toLowerCase();
    let shown = 0;
    for (const a of state.audit) {
      const hide = q !== '' && !a.search.includes(q);
      a.row.hidden = hide;
      if (!hide) shown++;
    }
    const old = tbody.querySelector('tr.row-message:not(.row-failed)');
    if (old) old.remove();
    if (tbody.querySelector('tr.row-failed')) return;
    if (shown === 0) {
      const cols = tbody.parentElement.querySelectorAll('thead th').length;
      tbody.appendChild(el('tr', { cls: 'row-message ' + (state.audit.length ? 'row-nomatch' : 'row-empty') }, [
        el('td', { text: t(state.audit.length ? 'audit.noMatch' : 'audit.empty'), attrs: { colspan: cols } }),
      ]));
    }
  }

  // ---------------------------------------------------------------------
  // Operators and admin keys

  function credentialRows(c) {
    const rows = [{ label: t('operators.reveal.password'), value: String(c.password || '') }];
    if (c.totp_secret) rows.push({ label: t('operators.reveal.secret'), value: String(c.totp_secret) });
    if (c.otpauth_uri) rows.push({ label: t('operators.reveal.uri'), value: String(c.otpauth_uri) });
    return rows;
  }

  async function loadOperators() {
    const tbody = $('operators-body');
    if (!tbody.querySelector('tr:not(.row-message)')) messageRow(tbody, t('common.loading'), 'row-loading');
    let ops;
    try {
      ops = await api('GET', '/operators');
    } catch (e) {
      if (e.status !== 401) messageRow(tbody, t('operators.loadFailed'), 'row-failed');
      fail(e, 'operators.loadFailed');
      return;
    }
    ops = Array.isArray(ops) ? ops : [];
    if (!ops.length) {
      messageRow(tbody, t('operators.empty'), 'row-empty');
      return;
    }
    const myName = state.me && state.me.username;
    const frag = document.createDocumentFragment();
    for (const o of ops) {
      const id = String(o.id || '');
      const name = String(o.username || '');
      const role = String(o.role || '');
      const cell = el('td', { cls: 'cell-actions' });
      const actions = cell.appendChild(el('div', { cls: 'actions actions-operator' }));
      const totp = el('input', { type: 'checkbox' });
      actions.appendChild(el('button', { cls: 'btn btn-small btn-ghost', type: 'button', text: t('operators.reset'), onclick: () => resetOperator(id, name, totp.checked) }));
      if (!(state.me && state.me.via === 'session' && name === myName)) {
        actions.appendChild(el('button', { cls: 'btn btn-small btn-danger-ghost', type: 'button', text: t('operators.delete'), onclick: () => deleteOperator(id, name) }));
      }
      actions.appendChild(el('label', { cls: 'check check-inline' }, [totp, el('span', { text: t('operators.resetTotp') })]));
      const roleCls = role === 'owner' ? 'badge-teal' : role === 'admin' ? 'badge-green' : 'badge-muted';
      frag.appendChild(el('tr', { attrs: { 'data-id': id, 'data-username': name } }, [
        el('td', { cls: 'cell-username', text: name }),
        el('td', {}, [el('span', { cls: 'badge ' + roleCls, text: t('role.' + role) })]),
        el('td', {}, [o.password_change_required ? el('span', { cls: 'badge badge-amber', text: t('operators.passwordPending') }) : el('span', { cls: 'badge badge-green', text: t('operators.passwordSet') })]),
        el('td', { text: dateValue(o.last_login_at) ? fmtDate(o.last_login_at) : t('common.never') }),
        el('td', { cls: 'cell-num', text: String(Number(o.sessions) || 0) }),
        cell,
      ]));
    }
    clear(tbody);
    tbody.appendChild(frag);
  }

  async function createOperator(ev) {
    ev.preventDefault();
    const username = $('operator-username').value.trim().toLowerCase();
    const role = $('operator-role').value;
    const button = $('operator-create');
    button.disabled = true;
    let res;
    try {
      res = await api('POST', '/operators', { body: { username, role } });
    } catch (e) {
      fail(e, 'operators.createFailed');
      return;
    } finally {
      button.disabled = false;
    }
    toast(t('operators.created'), 'success');
    const name = (res.operator && res.operator.username) || username;
    reveal($('operator-reveal'), t('operators.reveal.title', { name }), t('operators.reveal.lead'), credentialRows(res));
    $('operator-form').reset();
    $('operator-role').value = 'admin';
    loadOperators();
  }

  async function resetOperator(id, name, resetTotp) {
    if (!(await confirmAction(t('operators.resetConfirm', { name })))) return;
    let res;
    try {
      res = await api('POST', '/operators/' + enc(id) + '/reset-password', { body: { reset_totp: !!resetTotp } });
    } catch (e) {
      fail(e, 'operators.resetFailed');
      return;
    }
    toast(t('operators.resetDone'), 'success');
    reveal($('operator-reveal'), t('operators.reveal.title', { name }), t('operators.reveal.lead'), credentialRows(res));
    loadOperators();
  }

  async function deleteOperator(id, name) {
    if (!(await confirmAction(t('operators.deleteConfirm', { name })))) return;
    try {
      await api('DELETE', '/operators/' + enc(id));
      toast(t('operators.deleted'), 'success');
    } catch (e) {
      fail(e, 'operators.deleteFailed');
      return;
    }
    loadOperators();
  }

  async function loadAdminKeys() {
    const tbody = $('adminkeys-body');
    if (!tbody.querySelector('tr:not(.row-message)')) messageRow(tbody, t('common.loading'), 'row-loading');
    let keys;
    try {
      keys = await api('GET', '/admin/keys');
    } catch (e) {
      if (e.status !== 401) messageRow(tbody, t('adminkeys.loadFailed'), 'row-failed');
      fail(e, 'adminkeys.loadFailed');
      return;
    }
    keys = Array.isArray(keys) ? keys : [];
    if (!keys.length) {
      messageRow(tbody, t('adminkeys.empty'), 'row-empty');
      return;
    }
    const frag = document.createDocumentFragment();
    for (const k of keys) {
      const id = String(k.id || '');
      frag.appendChild(el('tr', { attrs: { 'data-id': id } }, [
        el('td', {}, [el('code', { cls: 'chip', text: id })]),
        el('td', { text: String(k.label || '') || t('common.none') }),
        el('td', { text: fmtDate(k.created_at) }),
        el('td', { text: dateValue(k.last_used_at) ? fmtDate(k.last_used_at) : t('common.never') }),
        el('td', { cls: 'cell-actions' }, [el('div', { cls: 'actions' }, [
          el('button', { cls: 'btn btn-small btn-danger-ghost', type: 'button', text: t('adminkeys.revoke'), onclick: () => revokeAdminKey(id) }),
        ])]),
      ]));
    }
    clear(tbody);
    tbody.appendChild(frag);
  }

  async function createAdminKey(ev) {
    ev.preventDefault();
    let label = $('adminkey-label').value.trim();
    if (!label) label = 'admin-' + new Date().toISOString().slice(0, 10);
    const button = $('adminkey-create');
    button.disabled = true;
    let res;
    try {
      res = await api('POST', '/admin/keys', { body: { label } });
    } catch (e) {
      fail(e, 'adminkeys.createFailed');
      return;
    } finally {
      button.disabled = false;
    }
    toast(t('adminkeys.created'), 'success');
    reveal($('adminkey-reveal'), t('adminkeys.reveal.title'), t('adminkeys.reveal.lead'), [
      { label: t('common.id'), value: String((res.meta && res.meta.id) || '') },
      { label: t('adminkeys.label'), value: String((res.meta && res.meta.label) || label) },
      { label: t('adminkeys.reveal.key'), value: String(res.key || '') },
    ]);
    $('adminkey-form').reset();
    loadAdminKeys();
  }

  async function revokeAdminKey(id) {
    if (!(await confirmAction(t('adminkeys.revokeConfirm')))) return;
    try {
      await api('DELETE', '/admin/keys/' + enc(id));
      toast(t('adminkeys.revoked'), 'success');
    } catch (e) {
      fail(e, 'adminkeys.revokeFailed');
      return;
    }
    loadAdminKeys();
  }

  // ---------------------------------------------------------------------
  // Own account

  function renderAccount() {
    const me = state.me;
    if (!me) return;
    const viaKey = me.via !== 'session';
    $('account-via-key').hidden = !viaKey;
    $('account-lead').hidden = viaKey;
    $('password-form').hidden = viaKey;
    const line = $('account-session');
    line.hidden = viaKey;
    line.textContent = viaKey ? '' : t('account.sessionUntil', { when: fmtDate(me.expires_at) });
  }

  async function changePassword(ev) {
    ev.preventDefault();
    const current = $('password-current').value;
    const next = $('password-new').value;
    if (next !== $('password-confirm').value) {
      toast(t('account.mismatch'), 'error');
      return;
    }
    const button = $('password-submit');
    button.disabled = true;
    try {
      await api('POST', '/operator/password', { body: { current_password: current, new_password: next } });
    } catch (e) {
      fail(e, 'account.changeFailed');
      return;
    } finally {
      button.disabled = false;
    }
    toast(t('account.changed'), 'success');
    if (state.me) state.me.password_change_required = false;
    $('password-banner').hidden = true;
    $('password-form').reset();
  }

  // ---------------------------------------------------------------------
  // Sign-in and sign-out

  async function signIn(ev) {
    ev.preventDefault();
    const username = $('login-username').value.trim().toLowerCase();
    const password = $('login-password').value;
    const totp = $('login-totp').value.trim();
    const button = $('login-submit');
    button.disabled = true;
    $('login-error').hidden = true;
    let res;
    try {
      res = await fetch(API + '/operator/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Korvel-Console': '1' },
        credentials: 'same-origin',
        cache: 'no-store',
        body: JSON.stringify({ username, password, totp }),
      });
    } catch (e) {
      console.error('korvel console: sign-in failed', e);
      loginError('login.network');
      button.disabled = false;
      return;
    }
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    button.disabled = false;
    if (!res.ok) {
      loginError(res.status === 429 ? 'login.rateLimited' : res.status >= 500 ? 'login.unavailable' : 'login.failed');
      $('login-totp').value = '';
      $('login-totp').focus();
      return;
    }
    $('login-password').value = '';
    $('login-totp').value = '';
    $('login-error').hidden = true;
    await openConsole(data && typeof data === 'object' ? data : {});
  }

  async function signOut() {
    try {
      await api('POST', '/operator/logout');
    } catch (e) {
      if (e.status !== 401) console.error('korvel console: sign-out failed', e);
    }
    if (state.me || !$('console').hidden) showSignIn(null);
  }

  // ---------------------------------------------------------------------
  // Start

  async function start() {
    state.lang = pickLanguage();
    const storedMesh = storageGet('korvel.mesh');
    if (storedMesh) state.mesh = storedMesh;
    applyLanguage();
    wire();
    let me;
    try {
      me = await api('GET', '/operator/me');
    } catch (e) {
      if (e.status === 401) return; // the sign-in screen is up already
      console.error('korvel console: start failed', e);
      showSignIn('login.network');
      return;
    }
    await openConsole(me);
  }

  function wire() {
    for (const b of document.querySelectorAll('.lang-toggle')) b.addEventListener('click', switchLanguage);
    $('login-form').addEventListener('submit', signIn);
    $('logout-button').addEventListener('click', signOut);
    $('menu-button').addEventListener('click', () => setMenu(!document.body.classList.contains('menu-open')));
    for (const a of document.querySelectorAll('.nav-item')) {
      a.addEventListener('click', (ev) => {
        ev.preventDefault();
        const page = a.getAttribute('data-page');
        history.replaceState(null, '', '#' + page);
        showPage(page);
      });
    }
    $('password-banner-link').addEventListener('click', (ev) => {
      ev.preventDefault();
      history.replaceState(null, '', '#account');
      showPage('account');
    });
    window.addEventListener('hashchange', () => {
      if (state.me) showPage(location.hash.replace(/^#/, ''));
    });
    $('mesh-select').addEventListener('change', onMeshChange);
    $('device-search').addEventListener('input', applyDeviceFilter);
    $('devices-refresh').addEventListener('click', () => loadDevicesPage());
    $('key-form').addEventListener('submit', createKey);
    $('settings-form').addEventListener('submit', applySettings);
    $('acl-save').addEventListener('click', savePolicy);
    $('audit-filter').addEventListener('input', applyAuditFilter);
    $('audit-refresh').addEventListener('click', () => loadAudit());
    $('operator-form').addEventListener('submit', createOperator);
    $('adminkey-form').addEventListener('submit', createAdminKey);
    $('password-form').addEventListener('submit', changePassword);
    $('confirm-yes').addEventListener('click', () => closeConfirm(true));
    $('confirm-no').addEventListener('click', () => closeConfirm(false));
    $('confirm-dialog').addEventListener('cancel', () => closeConfirm(false));
    $('confirm-dialog').addEventListener('close', () => closeConfirm(false));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
