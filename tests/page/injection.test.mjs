// Where the scripts put their elements, in which frames, and how they hold their ground
// against the page: idempotent re-evaluation, restoration and no observer loop.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { IDS, SCRIPTS, sharedEnvironment, openPage, evaluateScripts, withTimeout } from './harness.mjs';

const env = sharedEnvironment();

// Everything the tests look at in one frame.
function frameState(ids) {
  const count = (selector) => document.querySelectorAll(selector).length;
  const where = (id) => {
    const el = document.getElementById(id);
    if (!el) return null;
    if (el.parentNode === document.head) return 'head';
    if (el.parentNode === document.documentElement) return 'html';
    return 'elsewhere';
  };
  const header = document.querySelector('header.cloudos-toolbar');
  return {
    rootAtStart: window.__probe.rootAtStart,
    early: window.__early,
    bars: count('#' + ids.bar),
    barParent: where(ids.bar),
    styles: {
      font: [count('#' + ids.font), where(ids.font)],
      toolbar: [count('#' + ids.toolbar), where(ids.toolbar)],
      barStyle: [count('#' + ids.barStyle), where(ids.barStyle)],
    },
    bodyFont: getComputedStyle(document.body).fontFamily,
    toolbarHeight: header.getBoundingClientRect().height,
    toolbarWidth: header.offsetWidth,
  };
}

const OVERRIDE_FONT = '"Segoe UI", "Helvetica Neue", Arial, sans-serif';

describe('installation', () => {
  const modes = [
    { name: 'at document creation only', atStart: true, afterLoad: false },
    { name: 'at document creation and again after load', atStart: true, afterLoad: true },
    { name: 'after load only', atStart: false, afterLoad: true },
  ];

  for (const mode of modes) {
    it(`top frame: one bar on the html element, styles in head (${mode.name})`, async () => {
      const { context, page, errors } = await openPage(env.browser, env.server.origin + '/app', mode);
      try {
        const top = await page.evaluate(frameState, IDS);
        if (mode.atStart) {
          assert.equal(top.rootAtStart, false, 'scripts must have run before the html element existed');
          // Font and toolbar rules are in place before the page's first script runs.
          assert.deepEqual(top.early, [true, true]);
        }
        assert.equal(top.bars, 1);
        assert.equal(top.barParent, 'html');
        assert.deepEqual(top.styles, { font: [1, 'head'], toolbar: [1, 'head'], barStyle: [1, 'head'] });
        assert.equal(top.bodyFont, OVERRIDE_FONT);
        assert.equal(top.toolbarHeight, 0);
        assert.ok(top.toolbarWidth > 0, 'collapsed toolbar keeps its width');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it('sub-frames, same- and cross-origin, get fonts and toolbar but no bar', async () => {
    const { context, page, errors } = await openPage(env.browser, env.server.origin + '/app');
    try {
      const frames = page.frames().filter((frame) => frame !== page.mainFrame());
      assert.deepEqual(frames.map((f) => new URL(f.url()).origin).sort(), [env.server.crossOrigin, env.server.origin].sort());
      for (const frame of frames) {
        const state = await frame.evaluate(frameState, IDS);
        assert.equal(state.bars, 0, frame.url());
        assert.deepEqual(state.styles, { font: [1, 'head'], toolbar: [1, 'head'], barStyle: [0, null] }, frame.url());
        assert.equal(state.bodyFont, OVERRIDE_FONT, frame.url());
        assert.equal(state.toolbarHeight, 0, frame.url());
        assert.ok(state.toolbarWidth > 0, frame.url());
        assert.equal(await frame.evaluate(() => window.__quillWinChrome), undefined, frame.url());
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('evaluating the scripts again keeps one bar, one style element each and one observer each', async () => {
    const { context, page, errors } = await openPage(env.browser, env.server.origin + '/app');
    try {
      await page.evaluate(() => {
        window.__firstObservers = [window.__quillBaseToolbarObserver, window.__quillWinChromeObserver];
      });
      await evaluateScripts(page);
      await evaluateScripts(page);
      const state = await page.evaluate((ids) => ({
        bars: document.querySelectorAll('#' + ids.bar).length,
        styles: [ids.font, ids.toolbar, ids.barStyle].map((id) => document.querySelectorAll('#' + id).length),
        rootObservers: window.__probe.observed.filter((o) => o.target === 'root' && o.subtree).length,
        sameObservers:
          window.__firstObservers[0] === window.__quillBaseToolbarObserver &&
          window.__firstObservers[1] === window.__quillWinChromeObserver,
      }), IDS);
      assert.deepEqual(state, { bars: 1, styles: [1, 1, 1], rootObservers: 2, sameObservers: true });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('a page without a head gets its style elements under the html element', async () => {
    const { context, page, errors } = await openPage(env.browser, env.server.origin + '/blank', { atStart: false, afterLoad: false });
    try {
      await page.evaluate(() => document.head.remove());
      await evaluateScripts(page);
      const parents = await page.evaluate((ids) =>
        [ids.font, ids.toolbar, ids.barStyle, ids.bar].map((id) => document.getElementById(id)?.parentNode?.nodeName), IDS);
      assert.deepEqual(parents, ['HTML', 'HTML', 'HTML', 'HTML']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('page edits are undone within one animation frame', () => {
  const edits = [
    { name: 'bar removed', edit: (ids) => document.getElementById(ids.bar).remove() },
    { name: 'bar style element removed', edit: (ids) => document.getElementById(ids.barStyle).remove() },
    { name: 'bar style text rewritten', edit: (ids) => { document.getElementById(ids.barStyle).textContent = '/* page */'; } },
    { name: 'toolbar style element removed', edit: (ids) => document.getElementById(ids.toolbar).remove() },
    { name: 'toolbar style text rewritten', edit: (ids) => { document.getElementById(ids.toolbar).textContent = 'header{height:40px}'; } },
    { name: 'toolbar style emptied', edit: (ids) => { document.getElementById(ids.toolbar).textContent = ''; } },
  ];

  for (const { name, edit } of edits) {
    it(name, async () => {
      const { context, page, errors } = await openPage(env.browser, env.server.origin + '/app');
      try {
        const result = await page.evaluate(async ({ ids, editSource }) => {
          const snapshot = () => ({
            bar: document.getElementById(ids.bar)?.outerHTML ?? null,
            barInHtml: document.getElementById(ids.bar)?.parentNode === document.documentElement,
            toolbar: document.getElementById(ids.toolbar)?.textContent ?? null,
            barStyle: document.getElementById(ids.barStyle)?.textContent ?? null,
          });
          const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
          await nextFrame();
          const before = snapshot();
          (0, eval)(`(${editSource})`)(ids);
          const edited = snapshot();
          // Let the observers queue their frame callbacks first; ours then runs after them
          // in the same frame.
          await Promise.resolve();
          await nextFrame();
          return { before, edited, afterFrame: snapshot() };
        }, { ids: IDS, editSource: edit.toString() });
        assert.notDeepEqual(result.edited, result.before, 'the edit must change something');
        assert.deepEqual(result.afterFrame, result.before);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  it('the font style element has no watcher and comes back with the next evaluation', async () => {
    const { context, page } = await openPage(env.browser, env.server.origin + '/app');
    try {
      const fontText = await page.evaluate(async (id) => {
        const text = document.getElementById(id).textContent;
        document.getElementById(id).remove();
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return document.getElementById(id) ? 'restored' : text;
      }, IDS.font);
      assert.notEqual(fontText, 'restored');
      await page.evaluate(SCRIPTS[0].text);
      assert.equal(await page.evaluate((id) => document.getElementById(id)?.textContent, IDS.font), fontText);
    } finally {
      await context.close();
    }
  });
});

describe('mutation streams', () => {
  // Churns the page for `ms` in bursts of mutation batches and reports frames, frame
  // requests made by the scripts, style-text writes and bar insertions seen meanwhile;
  // `tamper` also makes the page rewrite the toolbar style text on every tick.
  async function churn(page, { ms, tamper }) {
    return page.evaluate(async ({ ids, ms, tamper }) => {
      const nextFrame = window.__probe.requestFrame;
      const toolbar = document.getElementById(ids.toolbar);
      const canonical = toolbar.textContent;
      const counts = {
        frames: 0, batches: 0, mutations: 0, tampered: 0,
        frameRequests: 0, toolbarWrites: 0, barStyleWrites: 0, barInserts: 0,
      };
      const watch = new MutationObserver((records) => {
        for (const record of records) {
          const target = record.target;
          if (target.id === ids.toolbar) {
            for (const node of record.addedNodes) if (node.data === canonical) counts.toolbarWrites++;
          } else if (target.id === ids.barStyle) {
            if (record.addedNodes.length) counts.barStyleWrites++;
          }
          for (const node of record.addedNodes) if (node.id === ids.bar) counts.barInserts++;
        }
      });
      watch.observe(document.documentElement, { childList: true, subtree: true });
      const box = document.getElementById('content');
      const requestsBefore = window.__probe.frameRequests;
      const started = performance.now();
      let running = true;
      const frame = () => {
        if (!running) return;
        counts.frames++;
        nextFrame(frame);
      };
      nextFrame(frame);
      await new Promise((resolve) => {
        const timer = setInterval(async () => {
          // Each batch is delivered to the observers separately.
          for (let batch = 0; batch < 10; batch++) {
            for (let i = 0; i < 4; i++) {
              const node = document.createElement('span');
              node.textContent = String(i);
              box.appendChild(node);
              if (box.childNodes.length > 200) box.firstChild.remove();
              counts.mutations += 2;
            }
            counts.batches++;
            await Promise.resolve();
          }
          if (tamper) {
            document.getElementById(ids.toolbar).textContent = 'header{height:40px}';
            counts.tampered++;
          }
          if (performance.now() - started >= ms) {
            clearInterval(timer);
            resolve();
          }
        }, 4);
      });
      await new Promise((resolve) => nextFrame(() => nextFrame(resolve)));
      running = false;
      watch.disconnect();
      counts.frameRequests = window.__probe.frameRequests - requestsBefore;
      counts.toolbarIntact = document.getElementById(ids.toolbar).textContent === canonical;
      return counts;
    }, { ids: IDS, ms, tamper });
  }

  it('a stream of page mutations causes no writes and keeps frames coming', async () => {
    const { context, page, errors } = await openPage(env.browser, env.server.origin + '/app');
    try {
      const counts = await withTimeout(churn(page, { ms: 1500, tamper: false }), 15000, 'churn');
      assert.ok(counts.mutations > 1000, `only ${counts.mutations} mutations`);
      assert.ok(counts.frames > 10, `only ${counts.frames} frames`);
      assert.ok(counts.batches > 4 * counts.frames, `${counts.batches} batches in ${counts.frames} frames`);
      // Two watching scripts, each at most one frame request per frame.
      assert.ok(counts.frameRequests <= 2 * counts.frames + 2, `${counts.frameRequests} frame requests in ${counts.frames} frames`);
      assert.equal(counts.toolbarWrites, 0);
      assert.equal(counts.barStyleWrites, 0);
      assert.equal(counts.barInserts, 0);
      assert.equal(await withTimeout(page.evaluate(() => 1 + 1), 5000, 'evaluate after churn'), 2);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('a page fighting the toolbar style gets at most one re-assertion per frame', async () => {
    const { context, page, errors } = await openPage(env.browser, env.server.origin + '/app');
    try {
      const counts = await withTimeout(churn(page, { ms: 1000, tamper: true }), 15000, 'churn');
      assert.ok(counts.tampered > counts.frames, `tampered ${counts.tampered} times in ${counts.frames} frames`);
      assert.ok(counts.toolbarWrites >= 1);
      assert.ok(counts.toolbarWrites <= counts.frames + 1, `${counts.toolbarWrites} writes in ${counts.frames} frames`);
      assert.equal(counts.barStyleWrites, 0);
      assert.equal(counts.barInserts, 0);
      assert.equal(counts.toolbarIntact, true);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
