// The Windows build's check of whether a page asks before it goes (the WebView2 driver runs it
// before Quit), run as the driver ships it in Chromium, the engine WebView2 is made of.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { sharedEnvironment } from './harness.mjs';

const driver = readFileSync(
  fileURLToPath(new URL('../../platform/win32/engine_webview2_win32.cpp', import.meta.url)),
  'utf8',
);
const found = driver.match(/kLeaveCheck\[\] = LR"js\(([\s\S]*?)\)js"/);
assert.ok(found, 'the driver holds the leave check as a raw string');
const LEAVE_CHECK = found[1];

const env = sharedEnvironment();

const cases = [
  { name: 'no handler', setup: '', asks: false },
  { name: 'a listener that lets the page go', setup: "addEventListener('beforeunload', () => {});", asks: false },
  { name: 'a listener that cancels', setup: "addEventListener('beforeunload', (e) => e.preventDefault());", asks: true },
  { name: 'a listener that sets a text', setup: "addEventListener('beforeunload', (e) => { e.returnValue = 'unsaved'; });", asks: true },
  { name: 'onbeforeunload returning a text', setup: "onbeforeunload = () => 'unsaved';", asks: true },
  { name: 'onbeforeunload returning nothing', setup: 'onbeforeunload = () => undefined;', asks: false },
  { name: 'a listener that throws, then one that cancels', setup: "addEventListener('beforeunload', () => { throw new Error('x'); }); addEventListener('beforeunload', (e) => e.preventDefault());", asks: true },
];

describe('leave check', () => {
  for (const c of cases) {
    it(`${c.name}: ${c.asks ? 'asks' : 'goes'}`, async () => {
      const context = await env.browser.newContext();
      try {
        const page = await context.newPage();
        await page.goto(env.server.origin + '/blank');
        if (c.setup) await page.evaluate(c.setup);
        assert.equal(await page.evaluate(LEAVE_CHECK), c.asks);
        // Asked twice, the same answer: the check leaves the page's handlers as they were.
        assert.equal(await page.evaluate(LEAVE_CHECK), c.asks);
      } finally {
        await context.close();
      }
    });
  }
});
