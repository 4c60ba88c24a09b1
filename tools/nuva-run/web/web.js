// The terminal in a web page: the live screen (pushed by the server as
// "screen" events, fetched once per change), touches, the POS transcript and
// the POS input. Plain JavaScript, no framework.
'use strict';
(() => {
  const W = 480, H = 272;
  const screen = document.getElementById('screen');
  const transcript = document.getElementById('transcript');
  const input = document.getElementById('pos-input');
  const linkState = document.getElementById('link-state');

  // Requests that change something carry this header; the server refuses
  // them without it.
  const post = (path, body) => fetch(path, { method: 'POST', headers: { 'X-Nuva': '1' }, body });

  // ---- the screen ---------------------------------------------------------
  // A change comes with its picture; without one (no page was open when it
  // was taken) the page fetches the screen. Changes that come while a
  // picture loads make one more load afterwards.
  // Latency (ms from the change on the unit to the picture on the page) of
  // every picture shown is kept for people and tests, and how long the
  // news of each change took to arrive.
  const latencies = [], notices = [];
  window.nuvaScreen = { latencies, notices, shown: 0, events: 0 };
  let wanted = 0, loading = false, since = null, url = null, pictures = 0;
  async function load() {
    if (loading || wanted === window.nuvaScreen.shown) return;
    loading = true;
    const n = wanted, t = since, before = pictures;
    since = null;
    try {
      const r = await fetch('/screen.png?n=' + n, { cache: 'no-store' });
      // A picture pushed meanwhile is newer than this one.
      if (r.ok && pictures === before) {
        ++pictures;
        const next = URL.createObjectURL(await r.blob());
        screen.src = next;
        await screen.decode();
        if (url) URL.revokeObjectURL(url);
        url = next;
        window.nuvaScreen.shown = n;
        if (t !== null) latencies.push(Date.now() - t);
      }
    } catch (e) { /* the unit restarts: the next change brings a picture */ }
    loading = false;
    load();
  }

  document.getElementById('zoom').addEventListener('change', (e) => {
    const z = Number(e.target.value);
    screen.style.width = W * z + 'px';
    screen.style.height = H * z + 'px';
  });

  // ---- touches ------------------------------------------------------------
  // A press, the moves while held, a release, in order; what piles up while
  // a request is on its way goes in the next one.
  const touches = [];
  let sending = false;
  async function sendTouches() {
    if (sending || touches.length === 0) return;
    sending = true;
    const body = touches.splice(0).join('\n');
    try {
      const r = await post('/touch', body);
      if (!r.ok) note('touch: ' + (await r.text()).trim(), false);
    } catch (e) { note('touch: the server does not answer', false); }
    sending = false;
    sendTouches();
  }
  function point(e) {
    const r = screen.getBoundingClientRect();
    const x = Math.floor((e.clientX - r.left) * W / r.width);
    const y = Math.floor((e.clientY - r.top) * H / r.height);
    return [Math.min(W - 1, Math.max(0, x)), Math.min(H - 1, Math.max(0, y))];
  }
  let down = false, last = '';
  function touch(what, e) {
    const [x, y] = point(e);
    const p = x + ' ' + y;
    if (what === 'move' && p === last) return;
    last = p;
    touches.push(what + ' ' + p);
    sendTouches();
  }
  screen.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    screen.setPointerCapture(e.pointerId);
    down = true;
    touch('press', e);
  });
  screen.addEventListener('pointermove', (e) => { if (down) touch('move', e); });
  const lift = (e) => { if (down) { down = false; touch('release', e); } };
  screen.addEventListener('pointerup', lift);
  screen.addEventListener('pointercancel', lift);

  // ---- the transcript -----------------------------------------------------
  function add(el) {
    const atEnd = transcript.scrollTop + transcript.clientHeight >= transcript.scrollHeight - 4;
    transcript.appendChild(el);
    while (transcript.childElementCount > 3000) transcript.firstElementChild.remove();
    if (atEnd) transcript.scrollTop = transcript.scrollHeight;
  }
  function note(text, ok, t) {
    const el = document.createElement('pre');
    el.className = 'item note' + (ok ? '' : ' failed');
    el.textContent = (t ? t + ' ' : '') + (ok ? '== ' : '!! ') + text;
    add(el);
  }
  function item(ev) {
    const el = document.createElement('pre');
    el.className = 'item ' + (ev.dir === '->' ? 'to-unit' : 'from-unit') + (ev.bad ? ' bad' : '');
    el.dataset.who = ev.who;
    el.dataset.kind = ev.item.kind;
    if (ev.item.code) el.dataset.code = ev.item.code;
    const head = document.createElement('span');
    head.className = 'head';
    head.textContent = ev.t + ' ' + ev.who + (ev.bad ? '  check failed' : '') + '\n';
    el.appendChild(head);
    el.appendChild(document.createTextNode(ev.text.replace(/\n$/, '')));
    add(el);
  }

  // ---- events from the server ---------------------------------------------
  const events = new EventSource('/events');
  events.onopen = () => { linkState.textContent = 'connected'; linkState.className = 'on'; };
  events.onerror = () => { linkState.textContent = 'no connection to nuva-run'; linkState.className = 'off'; };
  events.addEventListener('screen', async (e) => {
    const s = JSON.parse(e.data);
    window.nuvaScreen.events++;
    if (s.t > 0) notices.push(Date.now() - s.t);
    if (!s.png) {
      wanted = s.n;
      if (since === null && s.t > 0) since = s.t;
      load();
      return;
    }
    const src = 'data:image/png;base64,' + s.png;
    ++pictures;
    screen.src = src;
    wanted = window.nuvaScreen.shown = s.n;
    try {
      await screen.decode();
      if (screen.src === src && s.t > 0) latencies.push(Date.now() - s.t);
    } catch (err) { /* a newer picture took its place */ }
  });
  events.addEventListener('pos', (e) => item(JSON.parse(e.data)));
  events.addEventListener('note', (e) => { const n = JSON.parse(e.data); note(n.text, n.ok, n.t); });
  // The screen as it is, before any change.
  wanted = -1;
  load();

  // ---- the POS input and the card module ----------------------------------
  const history = [];
  let back = 0;
  document.getElementById('send').addEventListener('submit', async (e) => {
    e.preventDefault();
    const line = input.value.trim();
    if (!line) return;
    history.push(line);
    back = history.length;
    try {
      const r = await post('/line', line);
      if (r.ok) input.value = '';
    } catch (err) { note(line + ': the server does not answer', false); }
  });
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
    back = Math.max(0, Math.min(history.length, back + (e.key === 'ArrowUp' ? -1 : 1)));
    input.value = history[back] || '';
    e.preventDefault();
  });
  for (const b of document.querySelectorAll('[data-module]')) {
    b.addEventListener('click', async () => {
      const r = await post('/module', b.dataset.module);
      if (!r.ok) note(b.dataset.module + ': ' + (await r.text()).trim(), false);
    });
  }
  document.getElementById('inject').addEventListener('click', async () => {
    const r = await post('/inject', '');
    if (!r.ok) note('key injection: ' + (await r.text()).trim(), false);
  });
})();
