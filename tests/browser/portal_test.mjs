// Headless Chromium against the credential portal of the simulated board,
// over a loopback port only: the page renders, the form goes in, and the
// firmware stores exactly what was typed and joins with it, escaped. Bounded
// in time; the screenshot of the page is kept in the artefacts folder.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [host, artefacts] = process.argv.slice(2);
const SSID = 'My Net';
const PASSWORD = 'p@ss,"x\\';
const patch = JSON.stringify({
  wifi: { portal: { bridge: true, port: 0 }, networks: [{ ssid: SSID, password: PASSWORD }] },
});

let board, context, profile;
async function finish(code, message) {
  if (message) console.error(`portal test: ${message}\n--- board log (end) ---\n${log.split('\n').filter((l) => !/ (LED|POWER) /.test(l)).slice(-25).join('\n')}`);
  try { if (context) await context.close(); } catch {}
  if (board && board.exitCode === null) board.kill('SIGKILL');
  if (profile) rmSync(profile, { recursive: true, force: true });
  process.exit(code);
}
const deadline = setTimeout(() => finish(1, 'no result within 200 s'), 200_000);

mkdirSync(artefacts, { recursive: true });
board = spawn(host, [patch], { stdio: ['ignore', 'pipe', 'pipe'] });
let stdout = '', log = '';
board.stdout.on('data', (d) => { stdout += d; });
const waiting = [];
board.stderr.on('data', (d) => {
  log += d;
  for (const w of waiting.splice(0)) if (!w()) waiting.push(w);
});
const seen = (re) => new Promise((resolve) => {
  const check = () => { const m = log.match(re); if (m) resolve(m); return !!m; };
  if (!check()) waiting.push(check);
});

const exited = new Promise((resolve) => board.on('exit', (code) => resolve(code)));

const port = Number((await seen(/portal server bridged to 127\.0\.0\.1:(\d+)/))[1]);
await seen(/access point ZEL-\S+ up/);
// A person joins once the LCD asks for it.
await seen(/Pres btn to skip/);

profile = mkdtempSync(path.join(tmpdir(), 'portal-chromium-'));
context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
console.error('portal test: browser up');
const page = context.pages()[0] ?? await context.newPage();
await page.goto(`http://127.0.0.1:${port}/`, { timeout: 90_000 });
await page.waitForSelector('input[name="SSID"]', { timeout: 10_000 });
if ((await page.title()) !== 'Login Page') await finish(1, `page title ${await page.title()}`);
await page.screenshot({ path: path.join(artefacts, 'portal.png') });
await page.fill('input[name="SSID"]', SSID);
await page.fill('input[name="password"]', PASSWORD);
await Promise.all([
  page.waitForURL('**/submit-login', { timeout: 90_000 }),
  page.click('button[type="submit"]'),
]);
await page.waitForSelector('input[name="SSID"]', { timeout: 10_000 });
await page.screenshot({ path: path.join(artefacts, 'portal-answer.png') });
await context.close();
context = null;

const code = await exited;
clearTimeout(deadline);
const result = JSON.parse(stdout.trim().split('\n').pop() || '{}');
const expect = {
  finished: true,
  portal_status: 10,
  ssid: SSID,
  password: PASSWORD,
  join_line: 'AT+CWJAP="My Net","p@ss\\,\\"x\\\\"',
  joined: SSID,
  server_listening: false,
};
for (const [key, want] of Object.entries(expect)) {
  if (result[key] !== want) await finish(1, `${key}: got ${JSON.stringify(result[key])}, want ${JSON.stringify(want)}`);
}
if (code !== 0) await finish(1, `portal_host exited ${code}`);
console.log('portal test: form taken and joined');
await finish(0);
