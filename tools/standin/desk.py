"""A page for the window's keys, find, zoom, spell checking and Quit asking the page.

- PAGE_PATH: a PAGE_COLOUR page with the word FIND_WORD three times in a line (WORDS_BOX),
  a large textarea (TEXT_BOX) with spell checking on, and a link to the page's second
  visit (?n=2&own=1, LINK_BOX) and one outside the service (EXTERNAL_BOX). The page reports what it
  sees to STATE_PATH whenever it changes: innerWidth (w), devicePixelRatio (dpr), the
  textarea's text, the selection's text and offset (sel, at), the query (n) and how many
  times it was shown (shown; pageshow, also from the back-forward cache).
  DROP_BOX is a drop zone: a drop on it is reported to DROPPED_PATH with the dropped data's
  types and its number of files.
  While the textarea holds text, leaving asks the user (beforeunload); typing "hang" into it
  makes the page run a script that never ends.
  With ?own=1 the page takes Ctrl+R itself (preventDefault) and says so at OWN_KEY_PATH.

    add_arguments(parser)                    adds --start-desk
    register(routes, Response[, start_page]) adds these routes to a site's route table
"""

PAGE_PATH = "/desk/"
STATE_PATH = "/desk/state"
OWN_KEY_PATH = "/desk/own-key"
PAGE_COLOUR = "#1f7a4d"
FIND_WORD = "zebra"
# (left, top, width, height) as fractions of the viewport
WORDS_BOX = (0.05, 0.08, 0.60, 0.08)
TEXT_BOX = (0.05, 0.25, 0.60, 0.40)
LINK_BOX = (0.70, 0.25, 0.25, 0.20)
EXTERNAL_BOX = (0.70, 0.55, 0.25, 0.20)
DROP_BOX = (0.05, 0.72, 0.60, 0.20)
DROPPED_PATH = "/desk/dropped"
EXTERNAL_URL = "https://www.othersite.example/"


def _box(box):
    left, top, w, h = box
    return (f"position:fixed;left:{left * 100}%;top:{top * 100}%;"
            f"width:{w * 100}%;height:{h * 100}%;")


SCRIPT = """
const ta = document.getElementById('text');
let shown = 0, sent = '';
function report() {
  const s = getSelection();
  const q = new URLSearchParams({
    n: new URLSearchParams(location.search).get('n') || '1',
    w: innerWidth, dpr: devicePixelRatio, text: ta.value,
    sel: s ? s.toString() : '', at: s && s.anchorNode ? s.anchorOffset : -1, shown: shown});
  if (q.toString() === sent) return;
  sent = q.toString();
  fetch('%(state)s?' + sent).catch(() => {});
}
const zone = document.getElementById('drop');
for (const type of ['dragenter', 'dragover'])
  zone.addEventListener(type, e => { e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; });
zone.addEventListener('drop', e => {
  e.preventDefault();
  const dt = e.dataTransfer;
  fetch('%(dropped)s?' + new URLSearchParams({types: dt.types.join(','), files: dt.files.length}))
    .catch(() => {});
});
addEventListener('pageshow', () => { shown++; report(); });
setInterval(report, 150);
// Typing "hang" hangs the page for good, as a runaway script does.
ta.addEventListener('input', () => {
  if (ta.value === 'hang') setTimeout(() => { for (;;) {} }, 400);
});
addEventListener('beforeunload', e => {
  if (ta.value) { e.preventDefault(); e.returnValue = ''; }
});
if (new URLSearchParams(location.search).get('own') === '1')
  addEventListener('keydown', e => {
    if (e.ctrlKey && e.key === 'r') { e.preventDefault(); fetch('%(own)s').catch(() => {}); }
  });
"""


def page_html(query):
    n = (query.get("n") or ["1"])[0]
    words = " ".join(f"{FIND_WORD} {w}" for w in ("one", "two", "three"))
    script = SCRIPT % {"state": STATE_PATH, "own": OWN_KEY_PATH, "dropped": DROPPED_PATH}
    return (
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<title>Desk {n}</title></head>"
        f"<body style=\"margin:0;background:{PAGE_COLOUR};font:22px sans-serif\">"
        f"<div id=\"words\" style=\"{_box(WORDS_BOX)}color:#fff\">{words}</div>"
        f"<textarea id=\"text\" spellcheck=\"true\" style=\"{_box(TEXT_BOX)}font:28px sans-serif;"
        "background:#fff;color:#000;border:0\"></textarea>"
        f"<a id=\"next\" href=\"{PAGE_PATH}?n=2&amp;own=1\" style=\"{_box(LINK_BOX)}background:#ffd400\">"
        "Second visit</a>"
        f"<a id=\"external\" href=\"{EXTERNAL_URL}\" style=\"{_box(EXTERNAL_BOX)}"
        "background:#ff8800\">Partner site</a>"
        f"<div id=\"drop\" style=\"{_box(DROP_BOX)}background:#4060ff\">Drop files here</div>"
        f"<script>{script}</script></body></html>").encode("utf-8")


def add_arguments(parser):
    parser.add_argument("--start-desk", action="store_true",
                        help="the service's start page is the desk page")


def register(routes, response, start_page=False):
    def page(req):
        return response(body=page_html(req.query), headers=[("Cache-Control", "no-store")])

    def nothing(_req):
        return response(status=204)

    routes[PAGE_PATH] = page
    routes[STATE_PATH] = nothing
    routes[OWN_KEY_PATH] = nothing
    routes[DROPPED_PATH] = nothing
    if start_page:
        routes["/"] = page
