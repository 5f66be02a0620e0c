#!/usr/bin/env python3
"""Stand-in for the hosted service, for end-to-end runs of the program and for README
command 1.

An HTTPS server (standard library only) that plays the service on every service host name,
for both regions (the global web host and the China one), and one unrelated site. It writes
one JSON line per request (method, path, Host, User-Agent, Cookie, Referer, status and the
Set-Cookie headers it answered with) so that a test can tell what the program loaded and
which cookies it sent.

    python3 standin.py --cert server.crt --key server.key --log requests.jsonl \
        [--bind 192.0.2.1] [--port 443]

It prints "ready HOST:PORT" on standard output once it listens.

The service, on each regional web host (the region follows the host name):
- "/" signed out: the start page, with the service's toolbar, a "Sign in" button, a deep
  link in the middle, a link to the other region's web host and one to the unrelated site
  (a visit there sets that site's cookie). Signed in: a redirect to FILES_PATH;
  "/?welcome=1" shows the start page to a signed-in user as well (a landing on the regional
  root that stays there).
- SIGN_IN_PATH: a form (name and password filled in); posting it sets both sign-in cookies on
  the apex domain (the session token as a session cookie, the web-authentication token with an
  expiry), a cookie of the web host itself (a subdomain of the apex), and redirects to "/"
  (or to the page that sent the user there, "?next="). "Remember me" (ticked when the form
  is opened with "?remember=1") gives the session token an expiry too, as a browser needs to
  keep it across a restart.
- FILES_PATH: the signed-in application: the user's name, a list of files, a download, a
  popup to a tracked host and one to the unrelated site, links to "/?welcome=1" and to
  EMBED_PATH, and a frame of the unrelated site, which sets that site's cookie.
- DEEP_PATH: a deep page. EMBED_PATH: a deep page whose frame loads the region's web host's
  root; a second after that frame has loaded, the page asks for EMBED_DONE_PATH.
- SIGN_OUT_PATH: the service's own sign-out page; it deletes the two sign-in cookies.

With --chain, the start page and DEEP_PATH each go on to the other a moment after they
have loaded (CHAIN_PAUSE_MS), without end: a long run of navigations between two service
pages, for a memory benchmark.

Pages place their large click targets by TARGETS (fractions of the page below the program's
window bar); `target_centre` turns one into window coordinates.

Sites are route tables keyed by path (`site.routes`, path -> handler(Request) -> Response);
feature modules add their routes in `register_features`.
"""

import argparse
import html
import json
import secrets
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desk  # noqa: E402
import downloads  # noqa: E402
import hosts  # noqa: E402
import permissions  # noqa: E402

# Colours a test looks for on screen. None of them is a colour of the program's own
# loading page (#f5f5f7) or of its window bar (#121212, #f5f5f7).
HOME_COLOUR = "#1f8a70"        # the start page, on both regional hosts
DEEP_COLOUR = "#6a3d9a"        # the deep pages
LINK_COLOUR = "#ffd400"        # the deep link in the middle of the start page
TOOLBAR_COLOUR = "#ff00ff"     # must never be seen: the program collapses the toolbar
SIGN_IN_COLOUR = "#e4572e"     # every "Sign in" button
SIGN_IN_PAGE_COLOUR = "#264653"
FILES_COLOUR = "#2a6f97"       # the signed-in application
SIGNED_OUT_COLOUR = "#7a5c3e"  # the service's own sign-out page
OTHER_COLOUR = "#c1121f"       # the unrelated site
ACTION_COLOUR = "#ffd400"      # the buttons of the signed-in application

HOME_PATH = "/"
DEEP_PATH = "/deep/page"
SIGN_IN_PATH = "/signin"
FILES_PATH = "/files"
SIGN_OUT_PATH = "/signout"
EMBED_PATH = "/deep/embedded"
EMBED_DONE_PATH = "/deep/embedded/done"
WELCOME_QUERY = "welcome=1"
DOWNLOAD_NAME = "Welcome to Halden Cloud.txt"
DOWNLOAD_PATH = "/files/download/welcome.txt"
DOWNLOAD_BODY = (b"Welcome to Halden Cloud.\n\nThis file came from the stand-in service; "
                 b"the program saves it in your Downloads folder.\n")
WIDGET_PATH = "/widget"
CHAIN_PAUSE_MS = 150  # --chain: from a page's load to the next navigation

# The service's sign-in cookies (the program's build-time defaults) and the other cookies set.
SESSION_COOKIE = "X-HALDEN-SESSION-TOKEN"
WEBAUTH_COOKIE = "X-HALDEN-WEBAUTH-TOKEN"
PREFS_COOKIE = "halden_prefs"              # host-only, on the web host
UNRELATED_COOKIE = "othersite_visitor"     # set by the unrelated site's frame
WEBAUTH_LIFETIME = 30 * 86400
PREFS_LIFETIME = 365 * 86400

DEFAULT_USER = "Ada Lovelace"
DEFAULT_PASSWORD = "correct horse battery staple"

# name -> (left, top, width, height) as fractions of the page area below the window bar.
TARGETS = {
    # start page
    "deep-link": (0.25, 0.40, 0.50, 0.20),
    "sign-in": (0.25, 0.65, 0.50, 0.12),
    "region": (0.25, 0.82, 0.245, 0.09),
    "partner": (0.505, 0.82, 0.245, 0.09),
    # the unrelated site's own page
    "back": (0.25, 0.50, 0.50, 0.15),
    # sign-in form
    "submit": (0.30, 0.64, 0.40, 0.14),
    # signed-in application
    "popup-service": (0.66, 0.18, 0.30, 0.085),
    "popup-other": (0.66, 0.28, 0.30, 0.085),
    "download": (0.66, 0.38, 0.30, 0.085),
    "welcome": (0.66, 0.48, 0.30, 0.085),
    "embedded": (0.66, 0.58, 0.30, 0.085),
    "sign-out": (0.66, 0.68, 0.30, 0.085),
}
# The unrelated site's frame on the signed-in application.
WIDGET_BOX = (0.04, 0.80, 0.92, 0.16)
NAV_TOP, NAV_HEIGHT = 0.06, 0.08


def rgb(colour):
    """"#rrggbb" -> (r, g, b)."""
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def target_centre(name, width, height, bar=28):
    """The middle of target `name` in a window of `width` x `height` pixels whose top `bar`
    pixels are the program's window bar."""
    left, top, w, h = TARGETS[name]
    return int((left + w / 2) * width), bar + int((top + h / 2) * (height - bar))


@dataclass
class Request:
    method: str
    target: str  # path and query as sent
    path: str
    query: dict
    host: str
    headers: dict
    body: bytes = b""

    def cookies(self):
        """The Cookie header as a dict (the first value of each name)."""
        out = {}
        for part in (self.headers.get("cookie") or "").split(";"):
            name, sep, value = part.strip().partition("=")
            if sep and name not in out:
                out[name] = value
        return out

    def form(self):
        return {k: v[0] for k, v in parse_qs(self.body.decode("utf-8", "replace")).items()}


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    content_type: str = "text/html; charset=utf-8"
    headers: list = field(default_factory=list)  # extra (name, value) pairs, e.g. Set-Cookie


def redirect(location, status=302, headers=()):
    return Response(status=status, body=b"", content_type="text/plain",
                    headers=[("Location", location), *headers])


def not_found():
    return Response(status=404, body=b"not found", content_type="text/plain")


def http_date(epoch):
    return formatdate(epoch, usegmt=True)


def parse_set_cookie(text):
    """One Set-Cookie header -> {"name", "value", and the lower-cased attributes}; a flag
    attribute maps to True."""
    parts = [p.strip() for p in text.split(";")]
    name, _, value = parts[0].partition("=")
    out = {"name": name, "value": value}
    for attr in parts[1:]:
        key, sep, val = attr.partition("=")
        out[key.lower()] = val if sep else True
    return out


def _next(values):
    """Where a sign-in continues: the page that asked for it (a path of this site), else "/"."""
    target = values.get("next") or "/"
    target = target[0] if isinstance(target, list) else target
    return target if target.startswith("/") and not target.startswith("//") else HOME_PATH


def regional_host(host):
    """The regional web host of the region that `host` belongs to."""
    return hosts.CHINA_WEB_HOST if hosts.is_china(host) else hosts.GLOBAL_WEB_HOST


def _box(name_or_box):
    left, top, w, h = TARGETS[name_or_box] if isinstance(name_or_box, str) else name_or_box
    return (f"position:absolute;left:{left * 100:.2f}%;top:{top * 100:.2f}%;"
            f"width:{w * 100:.2f}%;height:{h * 100:.2f}%;")


STYLE = (
    "html,body{margin:0;height:100%}"
    "body{position:relative;color:#fff;font-family:'DejaVu Sans',sans-serif;overflow:hidden}"
    f"header.cloudos-toolbar{{display:block;height:44px;background:{TOOLBAR_COLOUR}}}"
    f".toolbar-view{{height:44px;background:{TOOLBAR_COLOUR}}}"
    ".nav{display:flex;align-items:center;box-sizing:border-box;padding:0 3%;"
    "background:rgba(0,0,0,0.18)}"
    ".brand{font-size:26px;font-weight:bold;letter-spacing:0.5px;color:#fff;"
    "text-decoration:none;flex:1}"
    ".brand small{font-size:14px;font-weight:normal;margin-left:10px;padding:3px 8px;"
    "border:1px solid rgba(255,255,255,0.7);border-radius:4px}"
    ".user{display:flex;align-items:center;font-size:18px}"
    ".avatar{width:40px;height:40px;border-radius:50%;background:#fff;color:#264653;"
    "display:inline-flex;align-items:center;justify-content:center;font-weight:bold;"
    "margin-right:12px}"
    f".nav-button{{background:{SIGN_IN_COLOUR};color:#fff;padding:10px 26px;border-radius:6px;"
    "font-size:18px;text-decoration:none;font-weight:bold}"
    ".block{display:flex;align-items:center;justify-content:center;box-sizing:border-box;"
    "border-radius:10px;font-size:24px;font-weight:bold;text-decoration:none;border:0;"
    "cursor:pointer;font-family:inherit}"
    ".small{background:rgba(255,255,255,0.85);color:#1d1d1f;font-size:17px;text-align:center;"
    "flex-direction:column}"
    ".hero{position:absolute;left:0;width:100%;text-align:center}"
    ".hero h1{margin:0;font-size:40px}.hero p{margin:10px 0 0;font-size:20px;opacity:0.9}"
    ".panel{background:#fff;color:#1d1d1f;border-radius:10px;box-sizing:border-box;"
    "padding:14px 20px;overflow:hidden}"
    ".panel h2{margin:0 0 8px;font-size:20px}"
    ".panel table{width:100%;border-collapse:collapse;font-size:17px}"
    ".panel td{padding:9px 6px;border-top:1px solid #e3e3e8}"
    ".panel td.kind{width:52px}.panel td.kind span{display:inline-block;width:40px;"
    "padding:3px 0;border-radius:4px;color:#fff;font-size:12px;font-weight:bold;"
    "text-align:center}"
    ".panel td.meta{color:#6e6e73;text-align:right}"
    "iframe{border:0;border-radius:10px}"
)


class ServiceSite:
    """The hosted application: the same pages on every service host, signed in per region
    (the sign-in cookies live on the region's apex domain)."""

    def __init__(self):
        self.routes = {
            HOME_PATH: self.home,
            SIGN_IN_PATH: self.sign_in,
            FILES_PATH: self.files,
            DEEP_PATH: self.deep,
            EMBED_PATH: self.embedded,
            EMBED_DONE_PATH: self.embedded_done,
            SIGN_OUT_PATH: self.sign_out,
            DOWNLOAD_PATH: self.download,
        }
        self._sessions = {}  # session token -> user name
        self._lock = threading.Lock()
        self.chain = False  # the start page and the deep page lead on to each other

    def handle(self, req):
        route = self.routes.get(req.path)
        return route(req) if route else not_found()

    # -- who is signed in

    def user(self, req):
        token = req.cookies().get(SESSION_COOKIE)
        with self._lock:
            return self._sessions.get(token) if token else None

    # -- pages

    def page(self, req, title, colour, content, page_id, user=None):
        """A service page: the service's toolbar on top, the application's header with the
        user's name or a "Sign in" button, then `content` on a `colour` body."""
        china = hosts.is_china(req.host)
        region = "<small>China</small>" if china else ""
        if user:
            initials = "".join(w[0] for w in user.split()[:2]).upper()
            right = (f"<span class=\"user\" id=\"user-name\"><span class=\"avatar\">"
                     f"{html.escape(initials)}</span>{html.escape(user)}</span>")
        else:
            right = f"<a class=\"nav-button\" id=\"nav-sign-in\" href=\"{SIGN_IN_PATH}\">Sign in</a>"
        nav = (f"<nav class=\"nav\" style=\"{_box((0, NAV_TOP, 1, NAV_HEIGHT))}\">"
               f"<a class=\"brand\" href=\"{HOME_PATH}\">&#9729; Halden Cloud{region}</a>"
               f"{right}</nav>")
        return (
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)}</title><style>{STYLE}"
            f"body{{background:{colour}}}</style></head>"
            f"<body data-page=\"{page_id}\" data-signed-in=\"{'yes' if user else 'no'}\" "
            f"data-region=\"{'china' if china else 'global'}\">"
            "<header class=\"cloudos-toolbar app\"><div class=\"toolbar-view\">"
            "Halden Cloud toolbar</div></header>"
            f"{nav}<main>{content}</main>{self._chain_script(page_id)}</body></html>"
        ).encode("utf-8")

    def _chain_script(self, page_id):
        following = {"home": DEEP_PATH, "deep": HOME_PATH}.get(page_id) if self.chain else None
        if not following:
            return ""
        return ("<script>addEventListener('load',function(){setTimeout(function(){"
                f"location.href='{following}';}},{CHAIN_PAUSE_MS});}});</script>")

    def home(self, req):
        user = self.user(req)
        welcome = req.query.get("welcome") == ["1"]
        if user and not welcome:
            return redirect(FILES_PATH)
        other = hosts.GLOBAL_WEB_HOST if hosts.is_china(req.host) else hosts.CHINA_WEB_HOST
        other_name = "Halden Cloud (global)" if hosts.is_china(req.host) else "Halden Cloud China"
        if user:
            hero = (f"<h1>Welcome back, {html.escape(user.split()[0])}</h1>"
                    "<p>Here is what is new in Halden Cloud.</p>")
            second = (f"<a class=\"block\" id=\"open-files\" href=\"{FILES_PATH}\" "
                      f"style=\"{_box('sign-in')}background:{ACTION_COLOUR};color:#000\">"
                      "Open your files</a>")
        else:
            hero = ("<h1>Your files, everywhere.</h1>"
                    "<p>Store, share and work on your documents from any device.</p>")
            second = (f"<a class=\"block\" id=\"sign-in\" href=\"{SIGN_IN_PATH}\" "
                      f"style=\"{_box('sign-in')}background:{SIGN_IN_COLOUR};color:#fff\">"
                      "Sign in to Halden Cloud</a>")
        content = (
            f"<div class=\"hero\" style=\"top:20%\">{hero}</div>"
            # A large target in the middle of the window, easy to hit with a synthetic click.
            f"<a class=\"block target\" id=\"deep-link\" href=\"{DEEP_PATH}\" "
            f"style=\"{_box('deep-link')}background:{LINK_COLOUR};color:#000\">"
            "Open a deep page</a>"
            f"{second}"
            f"<a class=\"block small\" id=\"region\" href=\"https://{other}/\" "
            f"style=\"{_box('region')}\">{other_name}<br>{other}</a>"
            f"<a class=\"block small\" id=\"partner\" href=\"https://{hosts.UNRELATED_HOST}/\" "
            f"style=\"{_box('partner')}\">Our partner OtherSite<br>{hosts.UNRELATED_HOST}</a>")
        return Response(body=self.page(req, "Halden Cloud", HOME_COLOUR, content, "home", user))

    def sign_in(self, req):
        if req.method == "POST":
            return self._signed_in(req)
        content = (
            "<div class=\"hero\" style=\"top:18%\"><h1>Sign in</h1>"
            "<p>Use your Halden Cloud account.</p></div>"
            f"<form method=\"post\" action=\"{SIGN_IN_PATH}\">"
            f"<input type=\"hidden\" name=\"next\" value=\"{html.escape(_next(req.query))}\">"
            "<input name=\"user\" aria-label=\"Name\" "
            f"value=\"{html.escape(DEFAULT_USER)}\" style=\"{_box((0.30, 0.36, 0.40, 0.09))}"
            "font-size:22px;box-sizing:border-box;padding:0 14px;border-radius:6px;border:0\">"
            "<input name=\"password\" type=\"password\" aria-label=\"Password\" "
            f"value=\"{html.escape(DEFAULT_PASSWORD)}\" "
            f"style=\"{_box((0.30, 0.49, 0.40, 0.09))}font-size:22px;box-sizing:border-box;"
            "padding:0 14px;border-radius:6px;border:0\">"
            "<label id=\"remember\" style=\"" + _box((0.30, 0.59, 0.40, 0.04))
            + "color:#fff;font-size:17px\"><input type=\"checkbox\" name=\"remember\" "
            f"value=\"1\"{' checked' if req.query.get('remember') == ['1'] else ''}> "
            "Remember me</label>"
            f"<button class=\"block\" id=\"submit\" type=\"submit\" style=\"{_box('submit')}"
            f"background:{SIGN_IN_COLOUR};color:#fff\">Sign in</button></form>")
        return Response(body=self.page(req, "Sign in - Halden Cloud", SIGN_IN_PAGE_COLOUR,
                                       content, "sign-in"))

    def _signed_in(self, req):
        form = req.form()
        user = (form.get("user") or "").strip() or DEFAULT_USER
        token = "st-" + secrets.token_hex(16)
        webauth = "wa-" + secrets.token_hex(16)
        with self._lock:
            self._sessions[token] = user
        apex = hosts.apex_domain(req.host) or req.host
        now = int(time.time())
        # Remembered: the session token outlives the browser's session.
        kept = (f"Expires={http_date(now + WEBAUTH_LIFETIME)}; "
                if form.get("remember") == "1" else "")
        cookies = [
            f"{SESSION_COOKIE}={token}; Domain={apex}; Path=/; {kept}Secure; HttpOnly; "
            "SameSite=Lax",
            f"{WEBAUTH_COOKIE}={webauth}; Domain={apex}; Path=/; "
            f"Expires={http_date(now + WEBAUTH_LIFETIME)}; Secure; SameSite=None",
            f"{PREFS_COOKIE}=theme-light; Path=/; Expires={http_date(now + PREFS_LIFETIME)}; "
            "Secure; SameSite=Strict",
        ]
        return redirect(_next(form), 303, [("Set-Cookie", c) for c in cookies])

    def files(self, req):
        user = self.user(req)
        if not user:
            return redirect(f"{SIGN_IN_PATH}?next={FILES_PATH}")
        rows = [("PDF", "#d62828", "Quarterly report.pdf", "2.4 MB", "Yesterday"),
                ("DIR", "#3a86ff", "Holiday photos", "128 items", "12 Nov"),
                ("XLS", "#2a9d8f", "Budget 2027.xlsx", "86 KB", "3 Nov"),
                ("TXT", "#6c757d", "Meeting notes.txt", "4 KB", "28 Oct"),
                ("TXT", "#6c757d", DOWNLOAD_NAME, f"{len(DOWNLOAD_BODY)} bytes", "Today")]
        table = "".join(f"<tr><td class=\"kind\"><span style=\"background:{c}\">{k}</span></td>"
                        f"<td>{html.escape(n)}</td>"
                        f"<td class=\"meta\">{s}</td><td class=\"meta\">{d}</td></tr>"
                        for k, c, n, s, d in rows)
        service_popup = f"https://{hosts.MAKER_WEB_HOST}{DEEP_PATH}"
        other_popup = f"https://{hosts.UNRELATED_HOST}/"

        def action(name, label, attrs):
            return (f"<a class=\"block\" id=\"{name}\" {attrs} style=\"{_box(name)}"
                    f"background:{ACTION_COLOUR};color:#000;font-size:19px\">{label}</a>")
        content = (
            f"<section class=\"panel\" style=\"{_box((0.04, 0.18, 0.58, 0.58))}\">"
            f"<h2>My files</h2><table>{table}</table></section>"
            + action("popup-service", "Open in Halden Maker",
                     f"href=\"#\" onclick=\"window.open('{service_popup}');return false\"")
            + action("popup-other", "Partner site &#8599;",
                     f"href=\"#\" onclick=\"window.open('{other_popup}');return false\"")
            + action("download", "Download the welcome file", f"href=\"{DOWNLOAD_PATH}\"")
            + action("welcome", "What's new", f"href=\"{HOME_PATH}?{WELCOME_QUERY}\"")
            + action("embedded", "What's new, in a frame", f"href=\"{EMBED_PATH}\"")
            + action("sign-out", "Sign out", f"href=\"{SIGN_OUT_PATH}\"")
            + f"<iframe id=\"widget\" title=\"Help from OtherSite\" "
            f"src=\"https://{hosts.UNRELATED_HOST}{WIDGET_PATH}\" "
            f"style=\"{_box(WIDGET_BOX)}\"></iframe>")
        return Response(body=self.page(req, "My files - Halden Cloud", FILES_COLOUR, content,
                                       "files", user))

    def deep(self, req):
        return Response(body=self.page(req, "Halden Cloud deep page", DEEP_COLOUR,
                                       "<div class=\"hero\" style=\"top:30%\">"
                                       "<h1>A page below the start page.</h1></div>",
                                       "deep", self.user(req)))

    def embedded(self, req):
        # The frame loads the regional root; a second after the frame has loaded, a request
        # that a test can wait for: the window has stayed here that long.
        script = ("<script>document.getElementById('root-frame').addEventListener('load',"
                  "function(){setTimeout(function(){fetch('" + EMBED_DONE_PATH + "',"
                  "{cache:'no-store'});},1000);});</script>")
        content = ("<div class=\"hero\" style=\"top:17%\"><h1>The start page in a frame</h1>"
                   "</div><iframe id=\"root-frame\" title=\"Start page\" "
                   f"src=\"https://{regional_host(req.host)}{HOME_PATH}?{WELCOME_QUERY}\" "
                   f"style=\"{_box((0.1, 0.3, 0.8, 0.6))}\"></iframe>" + script)
        return Response(body=self.page(req, "Halden Cloud embedded start page", DEEP_COLOUR,
                                       content, "embedded", self.user(req)))

    def embedded_done(self, req):
        return Response(body=b"done", content_type="text/plain")

    def sign_out(self, req):
        token = req.cookies().get(SESSION_COOKIE)
        with self._lock:
            self._sessions.pop(token, None)
        apex = hosts.apex_domain(req.host) or req.host
        gone = "Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure"
        content = (
            "<div class=\"hero\" style=\"top:25%\"><h1>You have signed out.</h1>"
            "<p>Your files stay safe in Halden Cloud.</p></div>"
            f"<a class=\"block\" id=\"sign-in\" href=\"{SIGN_IN_PATH}\" "
            f"style=\"{_box('sign-in')}background:{SIGN_IN_COLOUR};color:#fff\">Sign in again</a>")
        return Response(
            body=self.page(req, "Signed out - Halden Cloud", SIGNED_OUT_COLOUR, content,
                           "signed-out"),
            headers=[("Set-Cookie", f"{SESSION_COOKIE}=; Domain={apex}; {gone}"),
                     ("Set-Cookie", f"{WEBAUTH_COOKIE}=; Domain={apex}; {gone}")])

    def download(self, req):
        return Response(body=DOWNLOAD_BODY, content_type="text/plain; charset=utf-8",
                        headers=[("Content-Disposition",
                                  f"attachment; filename=\"{DOWNLOAD_NAME}\"")])


class UnrelatedSite:
    """Someone else's site: a page of its own, linked from the start page, and a help widget
    that the signed-in application frames; both set this site's cookie. (A web engine that
    refuses third-party cookies takes the frame's cookie only once the site has been visited.)"""

    def __init__(self):
        self.routes = {HOME_PATH: self.home, WIDGET_PATH: self.widget}

    def handle(self, req):
        route = self.routes.get(req.path)
        return route(req) if route else not_found()

    def home(self, req):
        back = f"https://{hosts.GLOBAL_WEB_HOST}/"
        body = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                f"<title>OtherSite</title><style>{STYLE}body{{background:{OTHER_COLOUR}}}"
                "</style></head><body data-page=\"other\"><div class=\"hero\" style=\"top:25%\">"
                "<h1>OtherSite</h1><p>Not part of Halden Cloud.</p></div>"
                f"<a class=\"block\" id=\"back\" href=\"{back}\" style=\"{_box('back')}"
                f"background:{LINK_COLOUR};color:#000\">Back to Halden Cloud</a></body></html>")
        return Response(body=body.encode("utf-8"), headers=[self._visitor_cookie(req)])

    def _visitor_cookie(self, req):
        visitor = req.cookies().get(UNRELATED_COOKIE) or "v-" + secrets.token_hex(8)
        expires = http_date(int(time.time()) + PREFS_LIFETIME)
        return ("Set-Cookie", f"{UNRELATED_COOKIE}={visitor}; Path=/; Expires={expires}; "
                "Secure; SameSite=None")

    def widget(self, req):
        body = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><style>"
                f"html,body{{margin:0;height:100%}}body{{background:{OTHER_COLOUR};color:#fff;"
                "font:18px 'DejaVu Sans',sans-serif;display:flex;align-items:center;"
                "justify-content:center}</style></head><body data-page=\"widget\">"
                "Questions? OtherSite help chat</body></html>")
        return Response(body=body.encode("utf-8"), headers=[self._visitor_cookie(req)])


class ReleaseSite:
    """The release host; it serves nothing yet."""

    def __init__(self):
        self.routes = {}

    def handle(self, req):
        route = self.routes.get(req.path)
        return route(req) if route else not_found()


class StandIn:
    """Dispatches requests by Host to a site and writes the request log."""

    def __init__(self, log_path):
        service, release, unrelated = ServiceSite(), ReleaseSite(), UnrelatedSite()
        self.sites = {h: service for h in hosts.SERVICE_HOSTS}
        self.sites.update({h: release for h in hosts.RELEASE_HOSTS})
        self.sites.update({h: unrelated for h in hosts.UNRELATED_HOSTS})
        self._log = open(log_path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def handle(self, req):
        site = self.sites.get(req.host)
        try:
            resp = site.handle(req) if site else not_found()
        except Exception as e:  # a broken route answers 500 and says why
            print(f"standin: {req.method} {req.target}: {e!r}", file=sys.stderr, flush=True)
            resp = Response(status=500, body=b"stand-in error", content_type="text/plain")
        self.record(req, resp)
        return resp

    def record(self, req, resp):
        entry = {
            "time": time.time(),
            "method": req.method,
            "path": req.target,
            "host": req.host,
            "user_agent": req.headers.get("user-agent"),
            "cookie": req.headers.get("cookie"),
            "referer": req.headers.get("referer"),
            "header_names": sorted(req.headers),
            "status": resp.status,
            "set_cookie": [v for k, v in resp.headers if k.lower() == "set-cookie"],
        }
        with self._lock:
            self._log.write(json.dumps(entry) + "\n")
            self._log.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin/1"
    timeout = 60  # idle keep-alive connections end on their own
    # A response goes out as two TLS records (head, then body): with Nagle on, the body waited
    # for the client's delayed ACK of the head, about 40 ms per response on loopback, which
    # served hosts do not do (they set TCP_NODELAY).
    disable_nagle_algorithm = True

    def setup(self):
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_HEAD(self):
        self._serve(head=True)

    def _serve(self, head=False):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        split = urlsplit(self.path)
        req = Request(
            method=self.command,
            target=self.path,
            path=split.path or "/",
            query=parse_qs(split.query),
            host=(self.headers.get("Host") or "").rsplit(":", 1)[0].lower(),
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
        )
        resp = self.server.standin.handle(req)
        self.send_response(resp.status)
        self.send_header("Content-Type", resp.content_type)
        self.send_header("Content-Length", str(len(resp.body)))
        # Every visit must reach the log: nothing comes from the engine's cache.
        self.send_header("Cache-Control", "no-store")
        for name, value in resp.headers:
            self.send_header(name, value)
        self.end_headers()
        if not head:
            self.wfile.write(resp.body)

    def log_message(self, format, *args):
        pass  # the JSON log is the record


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, standin, context):
        super().__init__(address, Handler)
        self.standin = standin
        # The handshake runs in the connection's own thread, so a stuck client blocks no one.
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        e = sys.exc_info()[1]
        print(f"standin: connection from {client_address[0]}: {e!r}", file=sys.stderr, flush=True)


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def add_arguments(parser):
    """Options of feature modules."""
    parser.add_argument("--chain", action="store_true",
                        help="the start page and the deep page lead on to each other")
    parser.add_argument("--releases",
                        help="folder whose routes.json the release host answers from")
    downloads.add_arguments(parser)
    permissions.add_arguments(parser)
    desk.add_arguments(parser)


def register_features(standin, args):
    """Feature modules beside this file add their routes to the sites' route tables here
    (`standin.sites[host].routes`, path -> handler(Request) -> Response)."""
    if args.releases:
        import releases
        releases.install(standin.sites[hosts.RELEASE_HOSTS[0]], args.releases, Response)
    standin.sites[hosts.GLOBAL_WEB_HOST].chain = args.chain
    downloads.register(standin.sites[hosts.GLOBAL_WEB_HOST].routes, Response,
                       start_page=args.start_downloads)
    permissions.register(standin.sites[hosts.GLOBAL_WEB_HOST].routes, Response,
                         start_page=args.start_permissions)
    desk.register(standin.sites[hosts.GLOBAL_WEB_HOST].routes, Response,
                  start_page=args.start_desk)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True, help="JSON-lines request log (appended)")
    p.add_argument("--bind", default=hosts.SERVICE_ADDRESS)
    p.add_argument("--port", type=int, default=443)
    add_arguments(p)
    args = p.parse_args(argv)
    standin = StandIn(args.log)
    register_features(standin, args)
    server = Server((args.bind, args.port), standin, tls_context(args.cert, args.key))
    print(f"ready {args.bind}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
