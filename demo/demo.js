// The demo dashboard. It speaks to tarvex-desktop's local command server the way the hosted
// dashboard must: through the desktop's own WebSocket and HTTP clients (window.__DESKTOP__),
// since an https page may not open ws:// or http:// addresses on localhost itself.
'use strict';

const D = window.__DESKTOP__;
const SECRET = window.__TARVEX_WS_SECRET__;
const WS_BASE = window.__TARVEX_WS_URL__;
const HTTP_BASE = WS_BASE ? WS_BASE.replace(/^ws:/, 'http:') : '';

// What the page knows, open to a look from the developer tools (and from the tests).
const demo = window.demo = { clientId: null, sessions: new Map(), main: [], ready: null };

const $ = (id) => document.getElementById(id);

function setStatus(text) { $('status').textContent = text; }

function append(pre, line) {
  pre.textContent += (pre.textContent ? '\n' : '') + line;
  pre.scrollTop = pre.scrollHeight;
}

const DEFAULT_BODY = {
  config: { project: 'demo', sources: [] },
  type: 'resource_specific',
  resourceTypes: ['project'],
  includeSensitive: false,
};

// POST with the secret as the whole authorization header; the JSON answer, or null for 204.
async function post(path, body) {
  const res = await D.http.fetch(HTTP_BASE + path, {
    method: 'POST',
    headers: { authorization: SECRET, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(path + ': ' + res.status + ' ' + text);
  return text ? JSON.parse(text) : null;
}

async function connectMain() {
  let opened;
  const openedP = new Promise((resolve) => { opened = resolve; });
  await D.websocket.connect(WS_BASE + '/ws', { protocols: [SECRET] }, (m) => {
    if (m.type === 'Close') {
      setStatus('main socket closed');
      return;
    }
    if (m.type !== 'Text') return;
    const msg = JSON.parse(m.data);
    demo.main.push(msg);
    append($('main-log'), m.data);
    if (msg.key === 'opened') {
      demo.clientId = msg.data.clientId;
      opened();
    } else if (typeof msg.key === 'string' && msg.key.startsWith('finish:')) {
      finished(msg.key.slice('finish:'.length), msg);
    }
  });
  await openedP;
  setStatus('connected to ' + WS_BASE + ' as client ' + demo.clientId.slice(0, 8));
}

function sessionCard(command) {
  $('no-sessions')?.remove();
  const card = document.createElement('div');
  card.className = 'session';
  card.innerHTML = '<div class="title"><strong></strong><span class="muted id"></span>' +
    '<span class="finish muted">running</span></div><div class="term"></div>' +
    '<pre class="updated"></pre>';
  card.querySelector('strong').textContent = command;
  $('sessions').prepend(card);
  return card;
}

// The sessions this tab has running, kept across a reload: the server keeps a session and its
// command when the page goes, so the reloaded page attaches to them again.
const STORED_SESSIONS = 'tarvex-demo-sessions';

function storedSessions() {
  try {
    const list = JSON.parse(sessionStorage.getItem(STORED_SESSIONS));
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

function remember(sessionId, command) {
  const list = storedSessions().filter((s) => s.sessionId !== sessionId);
  list.push({ sessionId, command });
  sessionStorage.setItem(STORED_SESSIONS, JSON.stringify(list));
}

function forget(sessionId) {
  const list = storedSessions().filter((s) => s.sessionId !== sessionId);
  sessionStorage.setItem(STORED_SESSIONS, JSON.stringify(list));
}

// The terminal's selection to the clipboard (the Edit menu's Copy acts on the document's
// selection, which the terminal's canvas is not). The page is http://localhost, a secure
// context, so the asynchronous clipboard is there; the copy command is the fallback.
function copySelection(term) {
  const text = term.getSelection();
  if (!text) return;
  const byCommand = () => {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    term.focus();
    demo.copied = done ? 'copy command' : 'refused';
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(() => { demo.copied = 'clipboard'; }, byCommand);
  } else {
    byCommand();
  }
}

// A session's card and terminal; the terminal's size follows its view's, both ways.
function openTerminal(command) {
  const card = sessionCard(command);
  const term = new Terminal({ fontSize: 13, cursorBlink: true, scrollback: 5000,
    theme: { background: '#0f172a' } });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(card.querySelector('.term'));
  fit.fit();
  term.attachCustomKeyEventHandler((e) => {
    if (!(e.ctrlKey && e.shiftKey && !e.altKey && e.code === 'KeyC')) return true;
    if (e.type === 'keydown') copySelection(term);
    e.preventDefault();
    return false;
  });
  new ResizeObserver(() => fit.fit()).observe(card.querySelector('.term'));
  return { card, term };
}

function runFailed(run, e) {
  const label = run.card.querySelector('.finish');
  label.textContent = String(e.message || e);
  label.className = 'finish failed';
}

// The session socket: output into the terminal, keystrokes and size changes back.
async function attach(run) {
  const { sessionId, term } = run;
  const socket = await D.websocket.connect(WS_BASE + '/ws/session/' + sessionId,
    { protocols: [SECRET] }, (m) => {
      if (m.type === 'Binary') {
        term.write(m.data);
      } else if (m.type === 'Text') {
        run.endText = m.data;
        term.write('\r\n' + m.data + '\r\n'); // the end line
      } else if (m.type === 'Close') {
        run.closed = true;
        forget(sessionId);
        // A reattached run's finish went to the main socket of the page before the reload.
        if (!run.finish && run.endText) {
          const label = run.card.querySelector('.finish');
          const code = /exit code (\d+)/.exec(run.endText);
          label.textContent = 'ended: exit code ' + (code ? code[1] : '?');
          label.className = 'finish ' + (code && code[1] === '0' ? 'ok' : 'failed');
        }
      }
    });
  const encoder = new TextEncoder();
  term.onData((data) => { socket.send(encoder.encode(data)).catch(() => {}); });
  term.onResize(({ cols, rows }) => {
    post('/resize/' + sessionId, { cols, rows }).catch((e) => runFailed(run, e));
  });
}

function addRun(command, sessionId, opened) {
  opened.card.querySelector('.id').textContent = sessionId.slice(0, 8);
  opened.card.dataset.session = sessionId;
  const run = { command, sessionId, term: opened.term, card: opened.card, closed: false,
    finish: null, endText: null, reattached: false };
  demo.sessions.set(sessionId, run);
  return run;
}

async function startRun(command) {
  let body;
  try {
    body = JSON.parse($('body').value);
    $('body-error').textContent = '';
  } catch (e) {
    $('body-error').textContent = 'The body is not JSON: ' + e.message;
    return;
  }
  const opened = openTerminal(command);
  let run = { card: opened.card };
  try {
    const { sessionId } = await post('/session', { clientId: demo.clientId });
    run = addRun(command, sessionId, opened);
    await attach(run);
    remember(sessionId, command);
    await post('/' + encodeURIComponent(command) + '/' + sessionId + '/start', body);
    // The terminal starts at 24 × 80; from now on it follows this view's size.
    await post('/resize/' + sessionId, { cols: run.term.cols, rows: run.term.rows });
    run.term.focus();
  } catch (e) {
    if (run.sessionId) forget(run.sessionId);
    runFailed(run, e);
  }
}

// After a reload: the sessions this tab started, attached again. Their output while no page
// was attached is gone; the size is sent again, which also tells the program to redraw.
async function reattachStored() {
  for (const { sessionId, command } of storedSessions()) {
    if (typeof sessionId !== 'string' || demo.sessions.has(sessionId)) continue;
    const run = addRun(String(command), sessionId, openTerminal(String(command)));
    run.reattached = true;
    try {
      await attach(run);
    } catch (e) {
      forget(sessionId);
      runFailed(run, 'session ' + sessionId.slice(0, 8) + ' is gone');
      continue;
    }
    run.term.write('\x1b[33m[reattached to session ' + sessionId.slice(0, 8) +
      ' after a reload; its output from before is not shown]\x1b[0m\r\n');
    await post('/resize/' + sessionId, { cols: run.term.cols, rows: run.term.rows })
      .catch((e) => runFailed(run, e));
  }
  const newest = [...demo.sessions.values()].pop();
  if (newest) newest.term.focus();
}

function finished(sessionId, msg) {
  const run = demo.sessions.get(sessionId);
  if (!run) return;
  run.finish = msg;
  const label = run.card.querySelector('.finish');
  label.textContent = msg.success ? 'finished: success' : 'finished: failed';
  label.className = 'finish ' + (msg.success ? 'ok' : 'failed');
  const updated = msg.data && msg.data.updated;
  if (typeof updated === 'string') {
    run.card.querySelector('.updated').textContent = 'tarvex.jsonc after the run:\n' + updated;
    // The file is the new configuration: the next run takes it, when it is plain JSON.
    try {
      const body = JSON.parse($('body').value);
      body.config = JSON.parse(updated);
      $('body').value = JSON.stringify(body, null, 2);
    } catch (e) { /* JSON with comments stays shown, not taken */ }
  }
}

async function call(command, args) {
  try {
    return { value: await D.invoke(command, args || {}) };
  } catch (e) {
    return { error: String(e && e.message || e) };
  }
}

function show(el, result, describe) {
  el.className = 'result' + (result.error !== undefined ? ' error' : '');
  el.textContent = result.error !== undefined ? result.error : describe(result.value);
}

async function listenInstaller() {
  await D.event.listen('install://progress', (e) => {
    $('install-progress').value = e.payload.percent;
    $('install-stage').textContent = e.payload.percent + ' % · ' + e.payload.stage;
  });
  await D.event.listen('install://output', (e) => append($('install-output'), e.payload.line));
  await D.event.listen('install://done', () => append($('install-output'), '(done)'));
}

async function install() {
  const password = $('password').value;
  $('password').value = '';
  $('install-output').textContent = '';
  $('install-result').textContent = 'installing…';
  $('install').disabled = true;
  const result = await call('install_tarvex', { password });
  $('install').disabled = false;
  show($('install-result'), result, () => 'Installed.');
}

async function listenUpdates() {
  const events = $('update-events');
  await D.event.listen('update://available', (e) => append(events, 'available: ' + e.payload.version));
  await D.event.listen('update://progress', (e) => { $('update-progress').value = e.payload.percent; });
  await D.event.listen('update://ready', () => append(events, 'downloaded; verifying and installing'));
}

async function checkUpdates() {
  $('update-events').textContent = '';
  $('update-result').textContent = 'checking…';
  const result = await call('check_for_updates');
  show($('update-result'), result, () =>
    $('update-events').textContent ? 'Installed: it runs from the next start.' : 'Up to date.');
}

async function probe(command) {
  show($('probe-result'), await call(command), (v) => command + ': ' + JSON.stringify(v));
}

async function start() {
  $('body').value = JSON.stringify(DEFAULT_BODY, null, 2);
  if (!D || !SECRET || !WS_BASE) {
    setStatus('not inside tarvex-desktop-dev: open this page with the desktop application');
    document.querySelectorAll('button').forEach((b) => { b.disabled = true; });
    return;
  }
  document.querySelectorAll('#commands button').forEach((b) => {
    b.addEventListener('click', () => startRun(b.dataset.command));
  });
  $('probe-installed').addEventListener('click', () => probe('is_tarvex_installed'));
  $('probe-version').addEventListener('click', () => probe('get_tarvex_version'));
  $('install').addEventListener('click', install);
  $('check-updates').addEventListener('click', checkUpdates);
  await Promise.all([listenInstaller(), listenUpdates(), connectMain()]);
  await reattachStored();
}

demo.ready = start().then(() => true, (e) => {
  setStatus('cannot reach the desktop: ' + (e.message || e));
  throw e;
});
