// What the style texts and the bar's markup amount to in a rendered page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { IDS, sharedEnvironment, openPage } from './harness.mjs';

const env = sharedEnvironment();

async function withPage(fn) {
  const opened = await openPage(env.browser, env.server.origin + '/app');
  try {
    await fn(opened.page);
    assert.deepEqual(opened.errors, []);
  } finally {
    await opened.context.close();
  }
}

const WHITE = 'rgb(255, 255, 255)';
const CLOSE_RED = 'rgb(229, 72, 77)'; // #e5484d

describe('colour schemes', () => {
  const schemes = [
    {
      colorScheme: 'dark',
      bar: { background: 'rgb(18, 18, 18)', color: 'rgb(179, 179, 179)', border: 'rgba(255, 255, 255, 0.08)' },
      hover: { background: 'rgba(255, 255, 255, 0.08)', color: WHITE },
    },
    {
      colorScheme: 'light',
      bar: { background: 'rgb(245, 245, 247)', color: 'rgb(110, 110, 115)', border: 'rgba(0, 0, 0, 0.08)' },
      hover: { background: 'rgba(0, 0, 0, 0.06)', color: 'rgb(29, 29, 31)' },
    },
  ];

  for (const scheme of schemes) {
    it(`${scheme.colorScheme}: bar colours, button hover and the red close hover`, async () => {
      await withPage(async (page) => {
        await page.emulateMedia({ colorScheme: scheme.colorScheme });
        const colours = (selector) =>
          page.evaluate((sel) => {
            const style = getComputedStyle(document.querySelector(sel));
            return { background: style.backgroundColor, color: style.color, border: style.borderBottomColor };
          }, selector);

        const bar = await colours('#quill-win-chrome');
        assert.deepEqual(bar, scheme.bar);

        const idle = await colours('[data-action="minimize"]');
        assert.equal(idle.background, 'rgba(0, 0, 0, 0)');
        assert.equal(idle.color, scheme.bar.color, 'buttons inherit the bar colour');

        await page.hover('[data-action="minimize"]');
        const hovered = await colours('[data-action="minimize"]');
        assert.deepEqual({ background: hovered.background, color: hovered.color }, scheme.hover);

        await page.hover('[data-action="close"]');
        const close = await colours('[data-action="close"]');
        assert.deepEqual({ background: close.background, color: close.color }, { background: CLOSE_RED, color: WHITE });
        const icon = await page.evaluate(() => getComputedStyle(document.querySelector('[data-action="close"] svg')).fill);
        assert.equal(icon, WHITE, 'icons are drawn in the current colour');
      });
    });
  }
});

describe('geometry', () => {
  it('bar across the top, 28 px high, space reserved by the body border', async () => {
    await withPage(async (page) => {
      const g = await page.evaluate(() => {
        const rect = (el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, left: r.left, width: r.width, height: r.height };
        };
        const body = getComputedStyle(document.body);
        return {
          viewport: { width: innerWidth, height: innerHeight },
          bar: rect(document.getElementById('quill-win-chrome')),
          controlsRight: document.querySelector('.quill-win-chrome-controls').getBoundingClientRect().right,
          bodyBorderTop: [body.borderTopWidth, body.borderTopStyle, body.borderTopColor],
          bodyTransform: body.transform,
          htmlOverflow: getComputedStyle(document.documentElement).overflow,
          content: document.getElementById('content').getBoundingClientRect().top,
          pinned: document.getElementById('pinned').getBoundingClientRect().top,
          tall: document.getElementById('tall').getBoundingClientRect().height,
          chromeHeightVar: getComputedStyle(document.documentElement).getPropertyValue('--quill-win-chrome-h').trim(),
        };
      });
      assert.deepEqual(g.bar, { top: 0, left: 0, width: g.viewport.width, height: 28 });
      assert.equal(g.controlsRight, g.viewport.width, 'buttons sit at the right end');
      assert.deepEqual(g.bodyBorderTop, ['28px', 'solid', 'rgba(0, 0, 0, 0)']);
      assert.notEqual(g.bodyTransform, 'none');
      assert.equal(g.htmlOverflow, 'hidden');
      assert.equal(g.chromeHeightVar, '28px');
      assert.ok(g.content >= 28, `content starts at ${g.content}`);
      assert.equal(g.pinned, 28, 'fixed panes start below the bar');
      assert.equal(g.tall, g.viewport.height - 28, 'viewport-high panes leave room for the bar');
    });
  });

  it('buttons are 46 px wide, the refresh icon 12 px and the other icons 10 px', async () => {
    await withPage(async (page) => {
      const sizes = await page.evaluate(() =>
        [...document.querySelectorAll('#quill-win-chrome button')].map((button) => {
          const b = button.getBoundingClientRect();
          const i = button.querySelector('svg').getBoundingClientRect();
          return [button.dataset.action, b.width, b.height, i.width, i.height];
        }));
      assert.deepEqual(sizes, [
        ['refresh', 46, 27, 12, 12],
        ['minimize', 46, 27, 10, 10],
        ['maximize', 46, 27, 10, 10],
        ['close', 46, 27, 10, 10],
      ]);
    });
  });

  it('the service toolbar is collapsed to height 0 but keeps its width', async () => {
    await withPage(async (page) => {
      const views = await page.evaluate(() =>
        [...document.querySelectorAll('header.cloudos-toolbar, header.cloudos-toolbar .toolbar-view')].map((el) => {
          const style = getComputedStyle(el);
          return {
            height: el.getBoundingClientRect().height,
            measured: el.offsetWidth > 0,
            visibility: style.visibility,
            opacity: style.opacity,
            pointerEvents: style.pointerEvents,
            position: style.position,
          };
        }));
      assert.equal(views.length, 3);
      for (const view of views) {
        assert.deepEqual(view, {
          height: 0, measured: true, visibility: 'hidden', opacity: '0', pointerEvents: 'none', position: 'absolute',
        });
      }
    });
  });
});

describe('markup', () => {
  it('bar, drag area and four labelled buttons in order', async () => {
    await withPage(async (page) => {
      const m = await page.evaluate(() => {
        const bar = document.getElementById('quill-win-chrome');
        return {
          bar: [bar.tagName, bar.getAttribute('role'), bar.getAttribute('aria-label')],
          children: [...bar.children].map((c) => [c.tagName, c.className, c.getAttribute('aria-hidden')]),
          buttons: [...bar.querySelectorAll('.quill-win-chrome-controls > *')].map((b) => ({
            tag: b.tagName,
            type: b.getAttribute('type'),
            className: b.className,
            action: b.getAttribute('data-action'),
            title: b.title,
            label: b.getAttribute('aria-label'),
            viewBox: b.querySelector('svg').getAttribute('viewBox'),
            fill: b.querySelector('svg').getAttribute('fill'),
            paths: b.querySelectorAll('svg path').length,
          })),
        };
      });
      assert.deepEqual(m.bar, ['DIV', 'banner', 'Window']);
      assert.deepEqual(m.children, [
        ['DIV', 'quill-win-chrome-drag', 'true'],
        ['DIV', 'quill-win-chrome-controls', null],
      ]);
      const button = (className, action, label, viewBox) =>
        ({ tag: 'BUTTON', type: 'button', className, action, title: label, label, viewBox, fill: 'currentColor', paths: 1 });
      assert.deepEqual(m.buttons, [
        button('quill-win-chrome-btn quill-win-chrome-btn--refresh', 'refresh', 'Refresh', '0 0 24 24'),
        button('quill-win-chrome-btn', 'minimize', 'Minimize', '0 0 10 10'),
        button('quill-win-chrome-btn', 'maximize', 'Maximize', '0 0 10 10'),
        button('quill-win-chrome-btn quill-win-chrome-btn--close', 'close', 'Close', '0 0 10 10'),
      ]);
    });
  });

  it('drag lives on the filler only', async () => {
    await withPage(async (page) => {
      const regions = await page.evaluate(() =>
        ['#quill-win-chrome', '.quill-win-chrome-drag', '.quill-win-chrome-controls', '.quill-win-chrome-btn'].map(
          (sel) => getComputedStyle(document.querySelector(sel)).getPropertyValue('-webkit-app-region') || 'unset'));
      assert.deepEqual(regions, ['none', 'drag', 'no-drag', 'no-drag']);
    });
  });
});

describe('fonts', () => {
  const UI = ['Segoe UI', 'Arial'];
  const aliases = [
    ['-apple-system', UI],
    ['BlinkMacSystemFont', UI],
    ['SF Pro Text', UI],
    ['SF Pro Display', UI],
    ['SF Pro', UI],
    ['SFNS Text', UI],
    ['SFNSDisplay', UI],
    ['.SF NS Text', UI],
    ['.SF NS Display', UI],
    ['Helvetica Neue', UI],
    ['Apple Color Emoji', ['Segoe UI Emoji', 'Segoe UI Symbol']],
  ];

  it('eleven family aliases onto local fonts, then the override for text elements', async () => {
    await withPage(async (page) => {
      const sheet = await page.evaluate((id) => {
        const unquote = (s) => s.replace(/^"|"$/g, '');
        return [...document.getElementById(id).sheet.cssRules].map((rule) =>
          rule instanceof CSSFontFaceRule
            ? [unquote(rule.style.getPropertyValue('font-family')),
              [...rule.style.getPropertyValue('src').matchAll(/local\("?([^")]+)"?\)/g)].map((m) => m[1])]
            : [rule.selectorText, rule.style.getPropertyValue('font-family'), rule.style.getPropertyPriority('font-family')]);
      }, IDS.font);
      assert.deepEqual(sheet, [
        ...aliases,
        [
          'html, body, p, span, div, li, td, th, input, textarea, [contenteditable], .ck-content, .ProseMirror',
          '"Segoe UI", "Helvetica Neue", Arial, sans-serif',
          'important',
        ],
      ]);
    });
  });

  it('the override beats the page\'s own font stack on text elements', async () => {
    await withPage(async (page) => {
      const families = await page.evaluate(() =>
        ['body', 'p', 'span', 'main'].map((sel) => getComputedStyle(document.querySelector(sel)).fontFamily));
      assert.deepEqual(families, Array(4).fill('"Segoe UI", "Helvetica Neue", Arial, sans-serif'));
    });
  });
});

describe('the bar collapses the toolbar the same way the toolbar script does', () => {
  it('identical first rule', async () => {
    await withPage(async (page) => {
      const [toolbar, bar] = await page.evaluate((ids) =>
        [ids.toolbar, ids.barStyle].map((id) => document.getElementById(id).sheet.cssRules[0].cssText), IDS);
      assert.equal(bar, toolbar);
      assert.match(toolbar, /\[class\*="cloudos-toolbar"\]/);
    });
  });
});
