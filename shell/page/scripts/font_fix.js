// Maps the hosted pages' requested system font families onto local Windows fonts.
(function () {
  'use strict';

  var STYLE_ID = 'quill-win-font-fix';
  var UI = 'src:local("Segoe UI"),local("Arial");}';
  var EMOJI = 'src:local("Segoe UI Emoji"),local("Segoe UI Symbol");}';

  var CSS = [
    '@font-face{font-family:"-apple-system";', UI,
    '@font-face{font-family:"BlinkMacSystemFont";', UI,
    '@font-face{font-family:"SF Pro Text";', UI,
    '@font-face{font-family:"SF Pro Display";', UI,
    '@font-face{font-family:"SF Pro";', UI,
    '@font-face{font-family:"SFNS Text";', UI,
    '@font-face{font-family:"SFNSDisplay";', UI,
    '@font-face{font-family:".SF NS Text";', UI,
    '@font-face{font-family:".SF NS Display";', UI,
    '@font-face{font-family:"Helvetica Neue";', UI,
    '@font-face{font-family:"Apple Color Emoji";', EMOJI,
    'html,body,p,span,div,li,td,th,input,textarea,[contenteditable],.ck-content,.ProseMirror',
    '{font-family:"Segoe UI","Helvetica Neue",Arial,sans-serif!important;}'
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
    // Always rewritten: nothing watches this element, so a page edit is undone here.
    el.textContent = CSS;
  }

  function run() {
    inject();
    if (!window.__quillWinFontFix) {
      window.__quillWinFontFix = true;
      document.addEventListener('DOMContentLoaded', inject);
    }
  }

  // Document-creation scripts can run before the html element exists (WebView2),
  // when there is nowhere to append to yet.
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
