// Collapses the hosted pages' own toolbar. It stays in the layout with its full width
// because the page measures that width to lay out the toolbar buttons, and rebuilds half
// a toolbar when the element disappears.
(function () {
  'use strict';

  var STYLE_ID = 'quill-win-toolbar-hide';

  var CSS = [
    '.cloudos-toolbar-view,',
    'header.cloudos-toolbar.app,',
    'header.cloudos-toolbar,',
    '.cw-toolbar,',
    'header.cloudos-toolbar .toolbar-view,',
    '.cloudos-toolbar-view .toolbar-view,',
    '[class*="cloudos-toolbar"]{',
    'position:absolute!important;',
    'top:0!important;',
    'left:0!important;',
    'width:100%!important;',
    'height:0!important;',
    'min-height:0!important;',
    'max-height:0!important;',
    'margin:0!important;',
    'padding:0!important;',
    'border:0!important;',
    'opacity:0!important;',
    'visibility:hidden!important;',
    'pointer-events:none!important;',
    'z-index:-1!important;',
    '}'
  ].join('');

  function inject() {
    var el = document.getElementById(STYLE_ID);
    if (!el) {
      var parent = document.head || document.documentElement;
      if (!parent) return;
      el = document.createElement('style');
      el.id = STYLE_ID;
      parent.appendChild(el);
    }
    // Every write is a mutation our own observer sees; writing unconditionally would
    // feed it forever and starve the renderer.
    if (el.textContent !== CSS) el.textContent = CSS;
  }

  function run() {
    inject();
    if (window.__quillBaseToolbarObserver) return;
    var observer = new MutationObserver(function () {
      if (window.__quillBaseToolbarPending) return;
      window.__quillBaseToolbarPending = true;
      requestAnimationFrame(function () {
        window.__quillBaseToolbarPending = false;
        inject();
      });
    });
    window.__quillBaseToolbarObserver = observer;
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

  if (document.documentElement) run();
  else whenRoot(run);
})();
