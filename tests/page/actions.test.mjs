// The bar's buttons ask the host for an action by navigating to the sentinel path. The
// host cancels those navigations; here the route answers 204 so the page stays put. The
// page clock is paused so that the debounce sees exactly the gaps a case asks for.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { SENTINEL, sharedEnvironment, openPage } from './harness.mjs';

const T0 = new Date('2024-05-01T12:00:00Z');

const env = sharedEnvironment();

// Every navigation the page starts, counted in the page: unlike the network, this also
// sees a navigation that a later one cancels before its request goes out.
function countNavigations() {
  window.__navigations = [];
  if (window.navigation) {
    navigation.addEventListener('navigate', (event) => window.__navigations.push(event.destination.url));
  }
}

async function openBar(path) {
  const requests = [];
  const opened = await openPage(env.browser, env.server.origin + path, {
    beforeLoad: async (page) => {
      await page.addInitScript(countNavigations);
      await page.clock.install({ time: T0 });
      await page.route(`**${SENTINEL}**`, (route) => {
        requests.push(route.request());
        return route.fulfill({ status: 204 });
      });
    },
  });
  await opened.page.clock.pauseAt(T0.getTime() + 10_000);
  const center = async (selector) => {
    const box = await opened.page.locator(selector).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  const click = async (selector, options) => {
    const { x, y } = await center(selector);
    await opened.page.mouse.click(x, y, options);
  };
  // Waits, bounded, until the network has seen `n` sentinel requests.
  const networkCount = async (n) => {
    for (let i = 0; i < 50 && requests.length < n; i++) await opened.page.waitForTimeout(20);
    return requests.length;
  };
  return { ...opened, requests, click, networkCount };
}

const CLOSE = '[data-action="close"]';

describe('action requests', () => {
  const cases = [
    { name: 'one click', expected: 1, steps: ({ click }) => click(CLOSE) },
    {
      name: 'two clicks 100 ms apart',
      expected: 1,
      steps: async ({ click, page }) => {
        await click(CLOSE);
        await page.clock.runFor(100);
        await click(CLOSE);
      },
    },
    {
      name: 'two clicks 300 ms apart',
      expected: 2,
      steps: async ({ click, page, networkCount }) => {
        await click(CLOSE);
        await networkCount(1);
        await page.clock.runFor(300);
        await click(CLOSE);
      },
    },
    { name: 'right button', expected: 0, steps: ({ click }) => click(CLOSE, { button: 'right' }) },
    { name: 'middle button', expected: 0, steps: ({ click }) => click(CLOSE, { button: 'middle' }) },
    { name: 'click on the drag area', expected: 0, steps: ({ click }) => click('.quill-win-chrome-drag') },
    {
      name: 'click on the drag area of a page that marks its root with data-action',
      expected: 0,
      steps: async ({ click, page }) => {
        await page.evaluate(() => document.documentElement.setAttribute('data-action', 'close'));
        await click('.quill-win-chrome-drag');
      },
    },
    {
      name: 'keyboard activation (click without pointerdown)',
      expected: 1,
      steps: async ({ page }) => {
        await page.focus(CLOSE);
        await page.keyboard.press('Enter');
      },
    },
    {
      name: 'click event on the icon inside the button',
      expected: 1,
      steps: ({ page }) =>
        page.evaluate((sel) => {
          document.querySelector(sel + ' path').dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0 }));
        }, CLOSE),
    },
    {
      name: 'event without a button value',
      expected: 1,
      steps: ({ page }) =>
        page.evaluate((sel) => document.querySelector(sel).dispatchEvent(new Event('click', { bubbles: true })), CLOSE),
    },
  ];

  for (const testCase of cases) {
    it(`${testCase.name}: ${testCase.expected} request(s)`, async () => {
      const bar = await openBar('/app');
      try {
        await testCase.steps(bar);
        const started = await bar.page.evaluate(() => window.__navigations.length);
        assert.equal(started, testCase.expected, 'navigations started by the page');
        assert.equal(await bar.networkCount(testCase.expected), testCase.expected, 'sentinel requests');
        assert.deepEqual(bar.errors, []);
      } finally {
        await bar.context.close();
      }
    });
  }

  it('a request stops the event: page listeners below the bar never see it', async () => {
    const bar = await openBar('/app');
    try {
      await bar.page.evaluate(() => {
        window.__seen = [];
        for (const type of ['pointerdown', 'mousedown', 'click']) {
          document.addEventListener(type, () => window.__seen.push(type));
        }
      });
      await bar.click(CLOSE);
      assert.deepEqual(await bar.page.evaluate(() => window.__seen), []);
    } finally {
      await bar.context.close();
    }
  });
});

describe('sentinel URL', () => {
  const buttons = ['refresh', 'minimize', 'maximize', 'close'];

  it('keeps the origin, drops query and fragment, and leaves the page where it was', async () => {
    const path = '/app/deep/page?x=1&y=two#section-3';
    const bar = await openBar(path);
    try {
      for (const [i, action] of buttons.entries()) {
        await bar.page.clock.runFor(1000);
        await bar.click(`[data-action="${action}"]`);
        assert.equal(await bar.networkCount(i + 1), i + 1, action);
        const request = bar.requests[i];
        assert.equal(request.url(), `${env.server.origin}${SENTINEL}${action}`);
        assert.equal(request.isNavigationRequest(), true);
        assert.equal(request.frame(), bar.page.mainFrame());
      }
      assert.equal(bar.page.url(), env.server.origin + path);
      assert.equal(await bar.page.evaluate(() => document.querySelectorAll('#quill-win-chrome').length), 1);
    } finally {
      await bar.context.close();
    }
  });
});
