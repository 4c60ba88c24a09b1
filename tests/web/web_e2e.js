// The web view of `nuva-run up --web` in a real browser (Debian's chromium,
// headless, driven by puppeteer-core): the page shows the unit's screen,
// clicks and drags on it are touches at any zoom, lines typed in the POS
// input go on the line and the transcript shows both directions decoded.
//
//   node web_e2e.js BUILD_DIR
//
// Writes BUILD_DIR/screens/web-*.png and prints the page's update latency
// (screen change on the unit to picture on the page).
'use strict';
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');

const build = path.resolve(process.argv[2] || '.');
// A cross build runs nuva-run of the native build, which starts this build's
// program through the emulator (NUVA_EMULATOR, NUVA_BUILD_DIR); the emulated
// program is slower, so every time limit stretches by NUVA_TIME_SCALE.
const bin = process.env.NUVA_HOST_BIN_DIR || path.join(build, 'bin');
const scale = Math.max(1, Number(process.env.NUVA_TIME_SCALE) || 1);
const patience = (ms) => ms * scale;
const shots = path.join(build, 'screens');
const W = 480, H = 272;

function fail(msg) { throw new Error(msg); }

// The program's screen channel: one request line, one answer line.
function ask(root, request) {
  return new Promise((resolve) => {
    const s = net.createConnection(path.join(root, 'run/ui.sock'));
    let answer = '';
    s.on('connect', () => s.write(request + '\n'));
    s.on('data', (d) => { answer += d; });
    s.on('end', () => resolve(answer.trim()));
    s.on('error', () => resolve(''));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, test, ms = 20000) {
  const end = Date.now() + patience(ms);
  let last;
  while (Date.now() < end) {
    last = await test();
    if (last) return last;
    await sleep(50);
  }
  fail('timed out waiting for ' + what);
}

async function windowName(root) {
  const a = await ask(root, 'window');
  return a.startsWith('ok ') ? a.slice(3) : a;
}

async function waitWindow(root, name) {
  await until('window ' + name + ' (now ' + (await windowName(root)) + ')',
    async () => (await windowName(root)) === name);
}

// The middle of a layout item of the skin (screen number, item number).
function skinItem(root, screen, item) {
  const text = fs.readFileSync(path.join(root, 'kvlpro/SKIN/NUVA_SKIN.TXT'), 'latin1');
  let found = null;
  for (const line of text.split(/\r?\n/)) {
    if (!line || line[0] === '#') continue;
    const f = line.split(',');
    if (f.length >= 9 && Number(f[0]) === screen && Number(f[1]) === item)
      found = { x: Number(f[5]) + Math.floor(Number(f[7]) / 2), y: Number(f[6]) + Math.floor(Number(f[8]) / 2) };
  }
  if (!found) fail('no skin item ' + screen + '/' + item);
  return found;
}

// True when the picture on the page is the unit's screen as it is now.
async function pageShowsScreen(page) {
  return page.evaluate(async (w, h) => {
    const img = document.getElementById('screen');
    if (!img.complete || img.naturalWidth !== w) return false;
    const pixels = (source) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      g.drawImage(source, 0, 0);
      return g.getImageData(0, 0, w, h).data;
    };
    const r = await fetch('/screen.png', { cache: 'no-store' });
    if (!r.ok) return false;
    const now = pixels(await createImageBitmap(await r.blob()));
    const shown = pixels(img);
    for (let i = 0; i < now.length; i++) if (now[i] !== shown[i]) return false;
    return true;
  }, W, H);
}

async function setZoom(page, z) {
  await page.select('#zoom', String(z));
  const box = await (await page.$('#screen')).boundingBox();
  if (Math.abs(box.width - W * z) > 1 || Math.abs(box.height - H * z) > 1)
    fail('zoom ' + z + ' shows the screen at ' + box.width + ' x ' + box.height);
}

// Page coordinates of a point of the unit's screen, through the element.
async function at(page, x, y) {
  const b = await (await page.$('#screen')).boundingBox();
  return [b.x + (x + 0.5) * b.width / W, b.y + (y + 0.5) * b.height / H];
}

async function tap(page, x, y) {
  const [px, py] = await at(page, x, y);
  await page.mouse.click(px, py);
}

async function sendLine(page, line) {
  await page.click('#pos-input', { clickCount: 3 });
  await page.type('#pos-input', line);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('pos-input').value === '', { timeout: patience(10000) });
}

// Waits for a transcript item that test(item) accepts; gives its text.
async function transcriptItem(page, what, test, ms = 15000) {
  try {
    const handle = await page.waitForFunction((src) => {
      const accept = new Function('e', 'return (' + src + ')(e);');
      return [...document.querySelectorAll('#transcript .item')].find(
        (e) => !e.classList.contains('note') && accept(e));
    }, { timeout: patience(ms), polling: 100 }, test.toString());
    return await handle.evaluate((e) => e.textContent);
  } catch (e) {
    const text = await page.$eval('#transcript', (t) => t.innerText.slice(-3000));
    fail('no ' + what + ' in the transcript; it ends with:\n' + text);
  }
}

// Waits for a note (a line the server adds: results of controls) that
// contains text.
async function note(page, text, ms = 15000) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#transcript .note')]
    .some((e) => e.textContent.includes(t)), { timeout: patience(ms), polling: 200 }, text)
    .catch(async () => fail('no note "' + text + '"; the transcript ends with:\n' +
      await page.$eval('#transcript', (t) => t.innerText.slice(-3000))));
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'nuva-web-root-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nuva-web-chromium-'));
  const env = { ...process.env, SDL_VIDEODRIVER: 'dummy', SDL_AUDIODRIVER: 'dummy' };
  delete env.DISPLAY;
  execFileSync(path.join(bin, 'nuva-run'), ['prepare', '--root', root], { env, stdio: 'ignore' });
  const up = spawn(path.join(bin, 'nuva-run'), ['up', '--root', root, '--web', '127.0.0.1:0'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  up.stdout.on('data', (d) => { log += d; });
  up.stderr.on('data', (d) => { log += d; });
  let browser;
  try {
    const url = await until('the web view\'s address',
      async () => (log.match(/web page: (http:\/\/\S+)/) || [])[1], 30000);
    browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--user-data-dir=' + profile],
    });
    const page = await browser.newPage();
    await page.setViewport({ width: 1500, height: 1000 });
    const consoleErrors = [];
    page.on('pageerror', (e) => consoleErrors.push(String(e)));
    await page.goto(url);

    // The idle screen, on the page as on the unit.
    await waitWindow(root, 'IDLE_Window');
    await until('the idle screen on the page', () => pageShowsScreen(page));
    await page.screenshot({ path: path.join(shots, 'web-idle.png') });

    // Nothing comes while the screen is still.
    const before = await page.evaluate(() => window.nuvaScreen.events);
    await sleep(1500);
    const after = await page.evaluate(() => window.nuvaScreen.events);
    if (after !== before) fail((after - before) + ' screen events while the screen was still');

    // The settings gear, clicked at zoom 2: the settings screen.
    await setZoom(page, 2);
    const gear = skinItem(root, 10, 150);
    await tap(page, gear.x, gear.y);
    await waitWindow(root, 'CFG_Window');
    await until('the settings screen on the page', () => pageShowsScreen(page));
    await page.screenshot({ path: path.join(shots, 'web-settings.png') });
    const back = skinItem(root, 510, 150);
    await tap(page, back.x, back.y);
    await waitWindow(root, 'IDLE_Window');

    // A PIN typed by clicks at zoom 1.5, asked for from the POS input.
    await setZoom(page, 1.5);
    await sendLine(page, 'lrc F7 00 00');
    await transcriptItem(page, 'the PIN request', (e) => e.dataset.who === 'page' && e.dataset.code === 'F7');
    await until('the PIN keypad', async () => (await windowName(root)) !== 'IDLE_Window');
    for (const [x, y] of [[70, 124], [174, 124], [278, 124], [70, 166], [400, 228]]) {
      await tap(page, x, y);
      await sleep(50);
    }
    await transcriptItem(page, 'the PIN block',
      (e) => e.dataset.code === 'F7' && e.classList.contains('from-unit') &&
             e.textContent.includes('data=00041234FFFFFFFFFF'));
    await waitWindow(root, 'IDLE_Window');

    // A signature drawn by dragging at zoom 1: the point frames come back.
    await setZoom(page, 1);
    await sendLine(page, 'lrc A1 "1" "B" "00001234" "서명해 주세요" 1C "10,000원" 03');
    await until('the signature screen', async () => (await windowName(root)) !== 'IDLE_Window');
    await until('the signature screen on the page', () => pageShowsScreen(page));
    const [sx, sy] = await at(page, 150, 150);
    await page.mouse.move(sx, sy);
    await page.mouse.down();
    for (const [x, y] of [[180, 160], [210, 150], [240, 140], [270, 160], [300, 170]]) {
      const [px, py] = await at(page, x, y);
      await page.mouse.move(px, py, { steps: 4 });
    }
    await page.mouse.up();
    await page.waitForFunction(() => [...document.querySelectorAll('#transcript .from-unit')]
      .filter((e) => e.dataset.kind === 'key').length >= 5, { timeout: patience(15000) })
      .catch(() => fail('fewer than 5 point frames in the transcript'));
    await until('the signature on the page', () => pageShowsScreen(page));
    await page.screenshot({ path: path.join(shots, 'web-signature.png') });
    await tap(page, 437, 90);  // confirm
    await transcriptItem(page, 'the signature frame B2', (e) => e.dataset.code === 'B2' && e.classList.contains('from-unit'));
    await waitWindow(root, 'IDLE_Window');

    // Link test and echo from the input: the answers, Korean text as text.
    await sendLine(page, 'crc 40');
    await transcriptItem(page, 'the answer to crc 40',
      (e) => e.dataset.who === 'page' && e.classList.contains('from-unit') && e.dataset.code === '40' &&
             e.textContent.includes('good'));
    await sendLine(page, 'crc DE "안녕"');
    await transcriptItem(page, 'the echo with its Korean text',
      (e) => e.classList.contains('from-unit') && e.dataset.code === 'DE' && e.textContent.includes('".안녕"'));

    // A frame with a wrong CRC stands out in red (the unit still answers it).
    await sendLine(page, 'raw 02 05 0B 01 0E 01 40 00 00 12 34 03');
    const red = await page.waitForFunction(() => {
      const e = [...document.querySelectorAll('#transcript .to-unit.bad')].find((x) => x.dataset.code === '40');
      return e && getComputedStyle(e).color;
    }, { timeout: patience(10000) }).catch(() => fail('no frame with a wrong CRC marked in the transcript'));
    const colour = await red.jsonValue();
    if (colour !== 'rgb(220, 38, 38)') fail('the wrong CRC is shown in ' + colour + ', not red');

    // The card module's next card and the key injection from the page, then
    // a stripe read: its protected card-data block is opened in the transcript.
    await page.click('button[data-module="card stripe"]');
    await note(page, 'card module: card stripe');
    await page.click('#inject');
    await note(page, 'key injected', 180000);
    await sendLine(page, 'crc E3 11 "0" "REFA0001" "00" "F" "0000010000" "20261215120000" "REFB000001" 00 00');
    const read = await transcriptItem(page, 'the credit answer with its card data opened',
      (e) => e.classList.contains('from-unit') && e.dataset.code === 'E3' && e.textContent.includes('card data'), 30000);
    if (!/card data opened: track \S+/.test(read)) fail('the card data did not open:\n' + read);
    await page.screenshot({ path: path.join(shots, 'web-transcript.png') });

    if (consoleErrors.length) fail('errors on the page: ' + consoleErrors.join('; '));
    const lat = (await page.evaluate(() => window.nuvaScreen.latencies)).sort((a, b) => a - b);
    const news = (await page.evaluate(() => window.nuvaScreen.notices)).sort((a, b) => a - b);
    if (lat.length < 5) fail('only ' + lat.length + ' screen updates measured');
    console.log('web view: screen change to page, ' + lat.length + ' updates: p50 ' +
      percentile(lat, 50).toFixed(1) + ' ms, p90 ' + percentile(lat, 90).toFixed(1) + ' ms, max ' +
      lat[lat.length - 1].toFixed(1) + ' ms (the news of a change: p50 ' + percentile(news, 50).toFixed(1) +
      ' ms, p90 ' + percentile(news, 90).toFixed(1) + ' ms)');
    console.log('web view: screenshots in ' + shots + '/web-*.png');
  } finally {
    if (browser) await browser.close().catch(() => {});
    up.kill('SIGTERM');
    await new Promise((r) => (up.exitCode !== null ? r() : up.on('exit', r)));
    fs.rmSync(root, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
  // A sanitizer build reports what it found on the unit's output.
  const report = log.match(/.*(AddressSanitizer|LeakSanitizer|runtime error).*/);
  if (report) fail('sanitizer report from the unit: ' + report[0]);
}

main().then(() => process.exit(0), (e) => {
  console.error('web_e2e: ' + (e && e.message ? e.message : e));
  process.exit(1);
});
