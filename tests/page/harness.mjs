// Shared set-up for the page-script tests: the three scripts as the host ships them, a
// loopback server with stand-in service pages, and headless Chromium injecting the scripts
// the way the host does (at document creation, then again after load).
import http from 'node:http';
import { before, after } from 'node:test';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const scriptsDir = fileURLToPath(new URL('../../shell/page/scripts/', import.meta.url));

// Installation and evaluation order.
export const SCRIPTS = ['font_fix.js', 'toolbar_hide.js', 'window_chrome.js'].map((name) => ({
  name,
  text: readFileSync(scriptsDir + name, 'utf8'),
}));

export const IDS = {
  font: 'quill-win-font-fix',
  toolbar: 'quill-win-toolbar-hide',
  barStyle: 'quill-win-chrome-style',
  bar: 'quill-win-chrome',
};

export const SENTINEL = '/__quill_win_chrome__/';

export const LAUNCH = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
};

const TOOLBAR = `<header class="cloudos-toolbar app">
  <div class="toolbar-view">Files</div><div class="toolbar-view">Share</div>
</header>`;

function appPage(crossOrigin) {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Service</title>
<style>body{font-family:-apple-system,BlinkMacSystemFont,"Helvetica Neue",sans-serif}</style>
</head><body>
<script>
  window.__early = ['quill-win-font-fix', 'quill-win-toolbar-hide'].map((id) => Boolean(document.getElementById(id)));
</script>
${TOOLBAR}
<main id="content"><p>Document</p><span>text</span></main>
<div id="tall" style="height:100vh">tall pane</div>
<div id="pinned" style="position:fixed;top:0;left:0;width:20px;height:20px"></div>
<iframe id="same" src="/frame" width="300" height="150"></iframe>
<iframe id="cross" src="${crossOrigin}/frame" width="300" height="150"></iframe>
</body></html>`;
}

const FRAME_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<header class="cloudos-toolbar"><div class="toolbar-view">Frame toolbar</div></header>
<p>Sign in</p>
</body></html>`;

// Serves the stand-in pages on 127.0.0.1; `crossOrigin` reaches the same server under
// another host name so that one iframe is cross-origin.
// One server and one browser for a test file, opened before its tests and closed after.
export function sharedEnvironment() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    env.server?.close();
  });
  return env;
}

export async function startServer() {
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.setHeader('cache-control', 'no-store');
    if (path === '/frame') res.end(FRAME_PAGE);
    else if (path.startsWith('/app')) res.end(appPage(server.crossOrigin));
    else if (path === '/blank') res.end('<!doctype html><html><head></head><body></body></html>');
    else {
      res.statusCode = 404;
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  server.origin = `http://127.0.0.1:${port}`;
  server.crossOrigin = `http://localhost:${port}`;
  return server;
}

export function launchBrowser() {
  return chromium.launch(LAUNCH);
}

// Runs before the scripts in every frame: whether the document had its html element when
// document-creation scripts ran, every MutationObserver.observe call, and a count of
// animation-frame requests (tests keep the unwrapped function for their own frames).
function probe() {
  window.__probe = { rootAtStart: document.documentElement !== null, observed: [], frameRequests: 0 };
  const requestFrame = window.requestAnimationFrame;
  window.__probe.requestFrame = requestFrame.bind(window);
  window.requestAnimationFrame = function (callback) {
    window.__probe.frameRequests++;
    return requestFrame.call(window, callback);
  };
  const observe = MutationObserver.prototype.observe;
  MutationObserver.prototype.observe = function (target, options) {
    window.__probe.observed.push({
      target: target === document ? 'document' : target === document.documentElement ? 'root' : 'other',
      subtree: Boolean(options && options.subtree),
    });
    return observe.call(this, target, options);
  };
}

export async function evaluateScripts(page) {
  for (const script of SCRIPTS) await page.evaluate(script.text);
}

// Opens `url` in a fresh context. `atStart` installs the scripts as document-creation
// scripts for every frame, `afterLoad` evaluates them in the top frame once loaded.
export async function openPage(browser, url, options = {}) {
  const { atStart = true, afterLoad = true, beforeLoad } = options;
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.addInitScript(probe);
  if (atStart) for (const script of SCRIPTS) await page.addInitScript({ content: script.text });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  if (afterLoad) await evaluateScripts(page);
  return { context, page, errors };
}

// Fails instead of hanging when the page stops answering.
export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
