// Headless Chromium against the credential portal of the Wi-Fi program, as a
// person uses it: board-sim-wifi runs with the portal bridged to a loopback
// port; the browser opens the address the log names, a refused form first,
// then the longest legal name (UTF-8) and a 64-byte password of the bytes
// the form encoding and the module's command line treat specially. The
// board must join the network that has exactly those bytes and publish. At
// 320 and 400 px every page fits the screen; screenshots go to the
// artefacts folder. Bounded in time.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [sim, artefacts] = process.argv.slice(2);
// 32 bytes of UTF-8.
const SSID = 'Café Zürich 東京 ✓ Netz 12';
let PASSWORD = '';
while (PASSWORD.length < 64) PASSWORD += '"\\,;&=+%'[PASSWORD.length % 8];
const TOO_LONG = 'x'.repeat(33);
const WIDTHS = [320, 400];

let board, context;
const work = mkdtempSync(path.join(tmpdir(), 'portal-test-'));
let log = '';
async function finish(code, message) {
  if (message) {
    const tail = log.split('\n').filter((l) => !/ (LED|POWER) /.test(l)).slice(-30).join('\n');
    console.error(`portal test: ${message}\n--- board log (end) ---\n${tail}`);
  }
  try { if (context) await context.close(); } catch {}
  if (board && board.exitCode === null) board.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
  process.exit(code);
}
const deadline = setTimeout(() => finish(1, 'no result within 200 s'), 200_000);
const check = (ok, what) => (ok ? Promise.resolve() : finish(1, what));

if (Buffer.byteLength(SSID) !== 32) await finish(1, `the name is ${Buffer.byteLength(SSID)} bytes`);
mkdirSync(artefacts, { recursive: true });
const scenario = path.join(work, 'scenario.json');
writeFileSync(scenario, JSON.stringify({ wifi: { networks: [{ ssid: SSID, password: PASSWORD, signal: -55 }] } }));
const telemetry = path.join(work, 'telemetry.jsonl');
board = spawn(sim, ['--portal', '--scenario', scenario, '--duration', '6m', '--telemetry', telemetry],
  { stdio: ['ignore', 'pipe', 'pipe'] });
const waiting = [];
const take = (d) => {
  log += d;
  for (const w of waiting.splice(0)) if (!w()) waiting.push(w);
};
board.stdout.on('data', take);
board.stderr.on('data', take);
const seen = (re) => new Promise((resolve) => {
  const test = () => { const m = log.match(re); if (m) resolve(m); return !!m; };
  if (!test()) waiting.push(test);
});
const exited = new Promise((resolve) => board.on('exit', (code) => resolve(code)));

const address = (await seen(/portal server bridged to (http:\/\/127\.0\.0\.1:\d+\/)/))[1];
// A person opens the page once the LCD asks for it.
await seen(/Pres btn to skip/);

const profile = path.join(work, 'chromium');
context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: WIDTHS[0], height: 640 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? await context.newPage();

// Each page at each width: nothing wider than the screen, text not shrunk.
async function readable(name) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 640 });
    const fit = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      inner: window.innerWidth,
      font: parseFloat(getComputedStyle(document.body).fontSize),
    }));
    await page.screenshot({ path: path.join(artefacts, `${name}-${width}.png`), fullPage: true });
    await check(fit.inner === width, `${name} at ${width} px is laid out ${fit.inner} px wide (no viewport)`);
    await check(fit.scroll <= fit.inner, `${name} at ${width} px is ${fit.scroll} px wide`);
    await check(fit.font >= 14, `${name} at ${width} px has ${fit.font} px text`);
  }
}

async function submit(ssid, password) {
  await page.fill('input[name="SSID"]', ssid);
  await page.fill('input[name="password"]', password);
  const [response] = await Promise.all([
    page.waitForNavigation({ timeout: 90_000 }),
    page.click('button[type="submit"]'),
  ]);
  return response;
}

await page.goto(address, { timeout: 90_000 });
await page.waitForSelector('input[name="SSID"]', { timeout: 10_000 });
await check((await page.title()) === 'Login Page', `page title ${await page.title()}`);
await readable('portal');

let response = await submit(TOO_LONG, PASSWORD);
await check(response.status() === 400, `a 33-byte name answered ${response.status()}`);
await check((await page.textContent('body')).includes('longer than 32 bytes'), 'the refusal does not say why');
await readable('portal-refused');

response = await submit(SSID, PASSWORD);
await check(response.status() === 200, `the form answered ${response.status()}`);
const text = await page.textContent('body');
await check(text.includes('were taken') && (await page.$('form')) === null, `no confirmation: ${text}`);
await readable('portal-taken');
await context.close();
context = null;

const code = await exited;
clearTimeout(deadline);
await check(code === 0, `board-sim-wifi exited ${code}`);
for (const what of ['WI-FI Settings', `WIFI  joined ${SSID}`, 'WIFI  MQTT connected', 'server off']) {
  await check(log.includes(what), `the log lacks "${what}"`);
}
const published = readFileSync(telemetry, 'utf8').split('\n').filter((l) => l && JSON.parse(l).link === 'wifi');
await check(published.length >= 1, 'nothing published over Wi-Fi');
console.log(`portal test: form taken, joined ${SSID}, ${published.length} documents published`);
await finish(0);
