// Headless Chromium on the energy report of a run with a mains outage: the
// page opens from its file with no request leaving it, shows the summary,
// one line of current per part that drew anything, the battery's voltage
// and the bands of time asleep. Bounded in time; the screenshot is kept in
// the artefacts folder.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [sim, root, artefacts] = process.argv.slice(2);
const work = mkdtempSync(path.join(tmpdir(), 'energy-report-'));
let context;
async function finish(code, message) {
  if (message) console.error(`energy report test: ${message}`);
  try { if (context) await context.close(); } catch {}
  rmSync(work, { recursive: true, force: true });
  process.exit(code);
}
const deadline = setTimeout(() => finish(1, 'no result within 150 s'), 150_000);

mkdirSync(artefacts, { recursive: true });
const report = path.join(work, 'report.html');
const run = spawnSync(sim, ['--scenario', path.join(root, 'scenarios/mains_outage.json'), '--report', report],
  { encoding: 'utf8', timeout: 120_000 });
if (run.status !== 0) await finish(1, `board-sim exited ${run.status}: ${run.stderr}`);

context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1200, height: 1400 },
});
const page = context.pages()[0] ?? await context.newPage();
const fetched = [];
page.on('request', (r) => { if (!r.url().startsWith('file:')) fetched.push(r.url()); });
await page.goto(`file://${report}`, { timeout: 30_000 });
await page.screenshot({ path: path.join(artefacts, 'energy-report.png'), fullPage: true });
if (fetched.length) await finish(1, `the page fetched ${fetched.join(', ')}`);
const summary = await page.textContent('#summary');
if (!/energy: [0-9.]+ mAh in total/.test(summary)) await finish(1, `summary: ${summary}`);
const lines = await page.locator('#current polyline').count();
const legend = await page.locator('ul.legend li').count();
if (lines < 5 || lines !== legend) await finish(1, `${lines} current lines, ${legend} legend entries`);
if (await page.locator('#battery polyline').count() !== 1) await finish(1, 'no battery voltage line');
// The outages' sleeps show as bands, drawn at a visible size.
const bands = await page.locator('#current rect').count();
const box = await page.locator('#current svg').boundingBox();
if (bands < 1 || !box || box.width < 600 || box.height < 150) await finish(1, `${bands} bands, plot ${JSON.stringify(box)}`);
clearTimeout(deadline);
console.log('energy report test: page drawn');
await finish(0);
