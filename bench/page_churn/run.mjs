#!/usr/bin/env node
// Cost of the three page scripts on a page with heavy DOM churn: the same churn is run in
// headless Chromium once without and once with the scripts, and the renderer's scripting
// time, the frames and the scripts' re-assertions are printed. Figures only; no verdicts.
//
//   node bench/page_churn/run.mjs [--seconds 10] [--rate 10000] [--tamper]
//
// --tamper makes the page also rewrite the toolbar style text and remove the bar on every
// tick, to show that re-assertions stay at one per animation frame per script.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

// playwright-core comes from the page tests' install (cd tests/page && npm install).
const require = createRequire(new URL('../../tests/page/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    rate: { type: 'string', default: '10000' },
    tamper: { type: 'boolean', default: false },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
const seconds = Number(opts.seconds);
const rate = Number(opts.rate);
if (!(seconds > 0) || !(rate > 0)) {
  console.error('usage: run.mjs [--seconds N] [--rate MUTATIONS_PER_S] [--tamper] [--chromium PATH]');
  process.exit(2);
}

const scriptsDir = fileURLToPath(new URL('../../shell/page/scripts/', import.meta.url));
const SCRIPTS = ['font_fix.js', 'toolbar_hide.js', 'window_chrome.js'].map((name) =>
  readFileSync(scriptsDir + name, 'utf8'));

const TAMPER_TEXT = '/* page edit */';

// Counts, by reading only, what the scripts do: frame requests classified by the callback's
// text, and (in the page below) childList writes into their style elements and bar inserts.
function countFrameRequests() {
  const counts = { toolbar: 0, bar: 0, other: 0 };
  window.__bench = { frameRequests: counts };
  const request = window.requestAnimationFrame;
  window.__bench.requestFrame = request.bind(window);
  window.requestAnimationFrame = function (callback) {
    const text = String(callback);
    if (text.includes('__quillBaseToolbarPending')) counts.toolbar++;
    else if (text.includes('ensureBar')) counts.bar++;
    else counts.other++;
    return request.call(window, callback);
  };
}

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Churn</title>
<style>body{font-family:-apple-system,BlinkMacSystemFont,sans-serif} #list span{display:inline-block;width:40px}</style>
</head><body>
<header class="cloudos-toolbar app"><div class="toolbar-view">Files</div><div class="toolbar-view">Share</div></header>
<main><div id="list"></div></main>
<script>
window.__churn = (ms, rate, tamper) => new Promise((resolve) => {
  const ids = { font: 'quill-win-font-fix', toolbar: 'quill-win-toolbar-hide', barStyle: 'quill-win-chrome-style', bar: 'quill-win-chrome' };
  const writes = { font: 0, toolbar: 0, barStyle: 0, barInserts: 0 };
  const styleKey = { [ids.font]: 'font', [ids.toolbar]: 'toolbar', [ids.barStyle]: 'barStyle' };
  const watch = new MutationObserver((records) => {
    for (const r of records) {
      const key = styleKey[r.target.id];
      if (key) {
        for (const n of r.addedNodes) if (n.nodeType === 3 && n.data !== ${JSON.stringify(TAMPER_TEXT)}) writes[key]++;
      }
      for (const n of r.addedNodes) if (n.id === ids.bar) writes.barInserts++;
    }
  });
  watch.observe(document.documentElement, { childList: true, subtree: true });
  const list = document.getElementById('list');
  const frameRequests = window.__bench.frameRequests;
  const before = { toolbar: frameRequests.toolbar, bar: frameRequests.bar };
  let frames = 0, mutations = 0, ticks = 0, running = true, serial = 0;
  const nextFrame = window.__bench.requestFrame;
  const onFrame = () => { if (!running) return; frames++; nextFrame(onFrame); };
  nextFrame(onFrame);
  const start = performance.now();
  const timer = setInterval(() => {
    ticks++;
    const elapsed = performance.now() - start;
    const due = Math.min(Math.floor(elapsed * rate / 1000), Math.ceil(ms * rate / 1000)) - mutations;
    for (let i = 0; i < due; i++) {
      const kind = mutations % 3;
      if (kind === 0 || list.childNodes.length < 50) {
        const span = document.createElement('span');
        span.textContent = String(serial++);
        list.appendChild(span);
      } else if (kind === 1) {
        list.firstChild.remove();
      } else {
        list.childNodes[serial % list.childNodes.length].textContent = String(serial++);
      }
      mutations++;
    }
    if (tamper) {
      const style = document.getElementById(ids.toolbar);
      if (style) style.textContent = ${JSON.stringify(TAMPER_TEXT)};
      const bar = document.getElementById(ids.bar);
      if (bar) bar.remove();
    }
    if (elapsed >= ms) {
      clearInterval(timer);
      nextFrame(() => nextFrame(() => {
        running = false;
        watch.disconnect();
        resolve({
          elapsed: performance.now() - start, frames, mutations, ticks, writes,
          frameRequests: { toolbar: frameRequests.toolbar - before.toolbar, bar: frameRequests.bar - before.bar },
        });
      }));
    }
  }, 4);
});
</script>
</body></html>`;

async function measure(browser, origin, withScripts) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(countFrameRequests);
  // As the host installs them: document-creation scripts, then evaluated again after load.
  if (withScripts) for (const text of SCRIPTS) await page.addInitScript({ content: text });
  await page.goto(origin + '/churn');
  if (withScripts) for (const text of SCRIPTS) await page.evaluate(text);
  await page.waitForTimeout(500);

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const m0 = await metric();
  const run = await page.evaluate(([ms, r, t]) => window.__churn(ms, r, t), [seconds * 1000, rate, opts.tamper]);
  const m1 = await metric();
  const delta = (name) => (m1[name] ?? 0) - (m0[name] ?? 0);
  const barCount = await page.evaluate(() => document.querySelectorAll('#quill-win-chrome').length);
  await context.close();
  return {
    run,
    barCount,
    script: delta('ScriptDuration'),
    task: delta('TaskDuration'),
    layout: delta('LayoutDuration'),
    style: delta('RecalcStyleDuration'),
  };
}

const server = http.createServer((req, res) => {
  res.setHeader('content-type', 'text/html; charset=utf-8');
  res.setHeader('cache-control', 'no-store');
  res.end(PAGE);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: opts.chromium,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

let without;
let withScripts;
try {
  without = await measure(browser, origin, false);
  withScripts = await measure(browser, origin, true);
} finally {
  await browser.close();
  server.close();
}

const ms = (s) => (s * 1000).toFixed(1).padStart(10);
const pct = (a, b) => (a > 0 ? `${b >= a ? '+' : ''}${(((b - a) / a) * 100).toFixed(1)}%` : 'n/a').padStart(8);
const perFrame = (n, frames) => `${String(n).padStart(6)}  ${(frames ? n / frames : 0).toFixed(3)}/frame`;

console.log(`page churn: ${seconds} s at ${rate} mutations/s${opts.tamper ? ', page tampering every tick' : ''}` +
  ` (Chromium ${browser.version()})`);
console.log(`                        without        with   extra`);
console.log(`mutations/s          ${(without.run.mutations / without.run.elapsed * 1000).toFixed(0).padStart(10)}  ` +
  `${(withScripts.run.mutations / withScripts.run.elapsed * 1000).toFixed(0).padStart(10)}`);
console.log(`frames               ${String(without.run.frames).padStart(10)}  ${String(withScripts.run.frames).padStart(10)}`);
console.log(`ScriptDuration (ms)  ${ms(without.script)}  ${ms(withScripts.script)}${pct(without.script, withScripts.script)}`);
console.log(`TaskDuration (ms)    ${ms(without.task)}  ${ms(withScripts.task)}${pct(without.task, withScripts.task)}`);
console.log(`RecalcStyle (ms)     ${ms(without.style)}  ${ms(withScripts.style)}${pct(without.style, withScripts.style)}`);
console.log(`Layout (ms)          ${ms(without.layout)}  ${ms(withScripts.layout)}${pct(without.layout, withScripts.layout)}`);
const { frames, writes, frameRequests } = withScripts.run;
console.log(`with scripts, over ${frames} frames:`);
console.log(`  font fix      style writes   ${perFrame(writes.font, frames)}`);
console.log(`  toolbar hide  style writes   ${perFrame(writes.toolbar, frames)}`);
console.log(`  toolbar hide  re-checks      ${perFrame(frameRequests.toolbar, frames)}`);
console.log(`  window bar    style writes   ${perFrame(writes.barStyle, frames)}`);
console.log(`  window bar    rebuilds       ${perFrame(writes.barInserts, frames)}`);
console.log(`  window bar    re-checks      ${perFrame(frameRequests.bar, frames)}`);
console.log(`  bars at the end: ${withScripts.barCount}`);
