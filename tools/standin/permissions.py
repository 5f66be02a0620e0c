"""Permissions on the stand-in service: a page that asks for what a hosted application asks
for, and tells the server what it got.

- PAGE_PATH: reports Notification.permission on load; a click anywhere on the page (the engine
  lets a page ask for notifications only from a user's gesture) asks to show notifications;
  once answered, shows NOTE_TITLE/NOTE_BODY when allowed and then asks for the microphone.
  While a notification of the page is open, a click closes it instead ("page-closed").
  Every outcome is a GET of REPORT_PATH with ?event=<what>&value=<detail> (a test reads them
  from the request log):
  "permission"  Notification.permission at load, then "asked" with requestPermission's answer;
  "shown", "click", "close", "error"  the notification's events;
  "microphone"  "granted", or the error's name (NotAllowedError when denied).
  A click on the LOCK_BOX block asks for pointer lock instead ("pointer": "locked" once the
  page has it, "released" when it lets go, "refused" when the engine says no).

    add_arguments(parser)                       adds --start-permissions
    register(routes, Response[, start_page])    adds these routes to a site's route table
"""

PAGE_PATH = "/permissions/"
REPORT_PATH = "/permissions/report"
NOTE_TITLE = "Ana shared a file"
NOTE_BODY = "report.pdf is now in Shared with you"
PAGE_COLOUR = "#3a7d44"
LOCK_BOX = (40, 140, 240, 100)  # left, top, width, height in CSS pixels of the page

_SCRIPT = """
function report(event, value) {
  fetch('%(report)s?event=' + encodeURIComponent(event) + '&value=' +
        encodeURIComponent(String(value)), {cache: 'no-store'});
}
function microphone() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    report('microphone', 'unavailable');
    return;
  }
  navigator.mediaDevices.getUserMedia({audio: true}).then(function (stream) {
    stream.getTracks().forEach(function (t) { t.stop(); });
    report('microphone', 'granted');
  }, function (e) { report('microphone', e.name); });
}
report('permission', typeof Notification === 'undefined' ? 'none' : Notification.permission);
document.addEventListener('pointerlockchange', function () {
  report('pointer', document.pointerLockElement ? 'locked' : 'released');
});
document.addEventListener('pointerlockerror', function () { report('pointer', 'refused'); });
document.addEventListener('click', function (e) {
  if (e.target.id === 'lock') {
    document.getElementById('lock').requestPointerLock();
    return;
  }
  if (typeof Notification === 'undefined') return;
  if (window.cinevoNote) {
    window.cinevoNote.close();
    report('page-closed', window.cinevoNote.title);
    return;
  }
  Notification.requestPermission().then(function (answer) {
    report('asked', answer);
    if (answer === 'granted') {
      var n = new Notification('%(title)s', {body: '%(body)s', tag: 'share'});
      n.onshow = function () { report('shown', n.title); };
      n.onclick = function () { report('click', n.title); };
      n.onclose = function () { window.cinevoNote = null; report('close', n.title); };
      n.onerror = function () { report('error', n.title); };
      window.cinevoNote = n;
    }
    microphone();
  });
});
"""


def _page_html():
    script = _SCRIPT % {"report": REPORT_PATH, "title": NOTE_TITLE, "body": NOTE_BODY}
    lock = ("<div id=\"lock\" style=\"position:absolute;left:%dpx;top:%dpx;width:%dpx;"
            "height:%dpx;background:#1b3d22\"></div>" % LOCK_BOX)
    return ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>Permissions</title><style>html,body{margin:0;height:100%}"
            f"body{{background:{PAGE_COLOUR};color:#fff;font:20px 'DejaVu Sans',sans-serif}}"
            "</style></head><body data-page=\"permissions\"><p style=\"padding:60px\">"
            f"Shared with you</p>{lock}<script>{script}</script></body></html>").encode("utf-8")


def add_arguments(parser):
    parser.add_argument("--start-permissions", action="store_true",
                        help="the service's start page is the permissions page")


def register(routes, response, start_page=False):
    """Adds the page and its report to a site's route table (path -> handler); `response` is
    the stand-in's response type. With `start_page` the page is also served at "/"."""

    def page(req):
        return response(body=_page_html())

    def report(req):
        return response(body=b"ok", content_type="text/plain")

    routes[PAGE_PATH] = page
    routes[REPORT_PATH] = report
    if start_page:
        routes["/"] = page
