// Draws the window's caption: a 28-pixel bar with a drag area and refresh, minimise,
// maximise and close buttons. A button asks the host for its action by navigating to a
// sentinel path, which the host cancels.
(function () {
  'use strict';

  // Sub-frames get document-creation scripts too; the bar belongs to the top page only.
  if (window.top !== window) return;

  var BAR_ID = 'quill-win-chrome';
  var STYLE_ID = 'quill-win-chrome-style';
  var SENTINEL = '/__quill_win_chrome__/';
  var DEBOUNCE_MS = 250;
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var BAR = '#' + BAR_ID;
  var LIGHT = '@media (prefers-color-scheme: light){';

  var CSS = [
    // The toolbar collapse again, so the bar's layout holds even where that script did not run.
    '.cloudos-toolbar-view,header.cloudos-toolbar.app,header.cloudos-toolbar,.cw-toolbar,',
    'header.cloudos-toolbar .toolbar-view,.cloudos-toolbar-view .toolbar-view,[class*="cloudos-toolbar"]{',
    'position:absolute!important;top:0!important;left:0!important;width:100%!important;',
    'height:0!important;min-height:0!important;max-height:0!important;',
    'margin:0!important;padding:0!important;border:0!important;opacity:0!important;',
    'visibility:hidden!important;pointer-events:none!important;z-index:-1!important;}',
    'html{--quill-win-chrome-h:28px;height:100%!important;overflow:hidden!important;}',
    // A transparent border rather than padding reserves the bar's space, and the transform
    // makes the page's fixed panes start below the bar instead of being cut at the bottom.
    'body{height:100%!important;max-height:100%!important;margin:0!important;',
    'border-top:var(--quill-win-chrome-h) solid transparent!important;',
    'box-sizing:border-box!important;transform:translateZ(0)!important;overflow:hidden!important;}',
    // Keeps controls pinned to the bottom of top-level and viewport-high panes reachable.
    'body > *{max-height:100%!important;box-sizing:border-box!important;}',
    '[style*="100vh"]{max-height:calc(100vh - var(--quill-win-chrome-h))!important;}',
    BAR, '{position:fixed;top:0;left:0;right:0;height:var(--quill-win-chrome-h);',
    'z-index:2147483646;display:flex;align-items:stretch;justify-content:flex-end;',
    'box-sizing:border-box;pointer-events:none;background:#121212;color:#b3b3b3;',
    'border-bottom:1px solid rgba(255,255,255,0.08);font-family:"Segoe UI",system-ui,sans-serif;}',
    // Only the filler drags: no-drag buttons nested in a drag region are unreliable in WebView2.
    BAR, ' .quill-win-chrome-drag{flex:1 1 auto;min-width:0;pointer-events:auto;',
    '-webkit-app-region:drag;app-region:drag;}',
    BAR, ' .quill-win-chrome-controls{display:flex;align-items:stretch;flex:0 0 auto;height:100%;',
    'pointer-events:auto;-webkit-app-region:no-drag;app-region:no-drag;}',
    LIGHT, BAR, '{background:#f5f5f7;color:#6e6e73;border-bottom-color:rgba(0,0,0,0.08);}}',
    BAR, ' .quill-win-chrome-btn{width:46px;border:0;background:transparent;color:inherit;',
    'cursor:default;display:inline-flex;align-items:center;justify-content:center;padding:0;',
    '-webkit-app-region:no-drag;app-region:no-drag;}',
    BAR, ' .quill-win-chrome-btn--refresh svg{width:12px;height:12px;}',
    BAR, ' .quill-win-chrome-btn:hover{background:rgba(255,255,255,0.08);color:#fff;}',
    LIGHT, BAR, ' .quill-win-chrome-btn:hover{background:rgba(0,0,0,0.06);color:#1d1d1f;}}',
    BAR, ' .quill-win-chrome-btn--close:hover{background:#e5484d;color:#fff;}',
    BAR, ' svg{display:block;pointer-events:none;width:10px;height:10px;}'
  ].join('');

  var BUTTONS = [
    {
      action: 'refresh', label: 'Refresh', extra: 'quill-win-chrome-btn--refresh', box: '0 0 24 24',
      path: 'M17.65 6.35C16.2 4.9 14.21 4 12 4c-4.42 0-7.99 3.58-7.99 8s3.57 8 7.99 8c3.73 0 ' +
        '6.84-2.55 7.73-6h-2.08c-.82 2.33-3.04 4-5.65 4-3.31 0-6-2.69-6-6s2.69-6 6-6c1.66 0 ' +
        '3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35z'
    },
    { action: 'minimize', label: 'Minimize', extra: '', box: '0 0 10 10', path: 'M1 5h8v1H1z' },
    {
      action: 'maximize', label: 'Maximize', extra: '', box: '0 0 10 10',
      path: 'M1.5 1.5h7v7h-7zm1 1v5h5v-5z'
    },
    {
      action: 'close', label: 'Close', extra: 'quill-win-chrome-btn--close', box: '0 0 10 10',
      path: 'M1.2 2.1 2.1 1.2 5 4.1 7.9 1.2 8.8 2.1 5.9 5l2.9 2.9-.9.9L5 5.9 2.1 8.8l-.9-.9L4.1 5z'
    }
  ];

  var lastActionAt = 0;

  function requestAction(name) {
    var now = Date.now();
    // A click delivers pointerdown and click; this turns the pair into one request.
    if (now - lastActionAt < DEBOUNCE_MS) return;
    lastActionAt = now;
    try {
      var url = new URL(location.href);
      url.pathname = SENTINEL + name;
      url.search = '';
      url.hash = '';
      location.assign(url.href);
    } catch (e) {
      // The host never sees the request; the page carries on.
    }
  }

  // Also bound to pointerdown so that a button works before WebView2's drag-region
  // hit testing can swallow the click.
  function onControl(event) {
    if (typeof event.button === 'number' && event.button !== 0) return;
    var target = event.target;
    var button = target && typeof target.closest === 'function' ? target.closest('[data-action]') : null;
    if (!button || !event.currentTarget.contains(button)) return;
    event.preventDefault();
    event.stopPropagation();
    requestAction(button.getAttribute('data-action'));
  }

  function ensureStyle() {
    var el = document.getElementById(STYLE_ID);
    if (!el) {
      var parent = document.head || document.documentElement;
      if (!parent) return;
      el = document.createElement('style');
      el.id = STYLE_ID;
      parent.appendChild(el);
    }
    // The observer sees every write; writing only on change keeps it from feeding itself.
    if (el.textContent !== CSS) el.textContent = CSS;
  }

  function buildButton(def) {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = def.extra ? 'quill-win-chrome-btn ' + def.extra : 'quill-win-chrome-btn';
    button.setAttribute('data-action', def.action);
    button.title = def.label;
    button.setAttribute('aria-label', def.label);
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', def.box);
    svg.setAttribute('fill', 'currentColor');
    var path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', def.path);
    svg.appendChild(path);
    button.appendChild(svg);
    return button;
  }

  function buildBar() {
    var bar = document.createElement('div');
    bar.id = BAR_ID;
    bar.setAttribute('role', 'banner');
    bar.setAttribute('aria-label', 'Window');
    var drag = document.createElement('div');
    drag.className = 'quill-win-chrome-drag';
    drag.setAttribute('aria-hidden', 'true');
    bar.appendChild(drag);
    var controls = document.createElement('div');
    controls.className = 'quill-win-chrome-controls';
    for (var i = 0; i < BUTTONS.length; i++) controls.appendChild(buildButton(BUTTONS[i]));
    bar.appendChild(controls);
    bar.addEventListener('pointerdown', onControl, true);
    bar.addEventListener('click', onControl, true);
    return bar;
  }

  function ensureBar() {
    ensureStyle();
    if (document.getElementById(BAR_ID)) return;
    // Outside the body: the body's transform would pin a fixed child to the content area.
    var parent = document.documentElement || document.body;
    if (parent) parent.appendChild(buildBar());
  }

  function boot() {
    ensureBar();
    if (window.__quillWinChromeObserver) return;
    var scheduled = false;
    var observer = new MutationObserver(function () {
      if (scheduled) return;
      scheduled = true;
      requestAnimationFrame(function () {
        scheduled = false;
        ensureBar();
      });
    });
    window.__quillWinChromeObserver = observer;
    observer.observe(document.documentElement, { childList: true, subtree: true });
  }

  // Document-creation scripts can run before the html element exists (WebView2),
  // when there is nowhere to append to and nothing to observe yet.
  function whenRoot(fn) {
    var done = false;
    var observer = null;
    function go() {
      if (done || !document.documentElement) return;
      done = true;
      if (observer) observer.disconnect();
      document.removeEventListener('DOMContentLoaded', go);
      fn();
    }
    observer = new MutationObserver(go);
    observer.observe(document, { childList: true });
    document.addEventListener('DOMContentLoaded', go);
  }

  function start() {
    if (window.__quillWinChrome) return;
    window.__quillWinChrome = true;
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
    else boot();
  }

  if (document.documentElement) start();
  else whenRoot(start);
})();
