#!/usr/bin/env python3
"""Stand-in for the hosted service, for end-to-end runs of the program.

An HTTPS server (standard library only) that answers for every service host name with
pages carrying the service's toolbar and a distinctive body colour, and writes one JSON
line per request (method, path, Host, User-Agent, Cookie, status) so that a test can tell
what the program loaded.

    python3 standin.py --cert server.crt --key server.key --log requests.jsonl \
        [--bind 192.0.2.1] [--port 443]

It prints "ready HOST:PORT" on standard output once it listens. Sites are route tables
keyed by path; a later feature adds a route (or a site for another group of hosts).
"""

import argparse
import json
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import downloads  # noqa: E402
import hosts  # noqa: E402

# Colours a test looks for on screen. None of them is a colour of the program's own
# loading page (#f5f5f7) or of its window bar (#121212, #f5f5f7).
HOME_COLOUR = "#1f8a70"
DEEP_COLOUR = "#6a3d9a"
LINK_COLOUR = "#ffd400"
TOOLBAR_COLOUR = "#ff00ff"  # must never be seen: the program collapses the toolbar

HOME_PATH = "/"
DEEP_PATH = "/deep/page"


def rgb(colour):
    """"#rrggbb" -> (r, g, b)."""
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


@dataclass
class Request:
    method: str
    target: str  # path and query as sent
    path: str
    query: dict
    host: str
    headers: dict
    body: bytes = b""


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    content_type: str = "text/html; charset=utf-8"
    headers: list = field(default_factory=list)  # extra (name, value) pairs, e.g. Set-Cookie


def page(title, colour, content, page_id):
    """A service page: the service's toolbar on top, then `content` on a `colour` body."""
    return (
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<title>{title}</title><style>"
        "html,body{margin:0;height:100%}"
        f"body{{background:{colour};color:#fff;font-family:sans-serif}}"
        f"header.cloudos-toolbar{{display:block;height:44px;background:{TOOLBAR_COLOUR}}}"
        f".toolbar-view{{height:44px;background:{TOOLBAR_COLOUR}}}"
        # A large target in the middle of the window, easy to hit with a synthetic click.
        f".target{{position:absolute;left:25%;top:40%;width:50%;height:20%;display:block;"
        f"background:{LINK_COLOUR};color:#000}}"
        f"</style></head><body data-page=\"{page_id}\">"
        "<header class=\"cloudos-toolbar app\"><div class=\"toolbar-view\">"
        "Halden Cloud toolbar</div></header>"
        f"<main>{content}</main></body></html>"
    ).encode("utf-8")


class ServiceSite:
    """The hosted application: the same pages on every service host."""

    def __init__(self):
        self.routes = {
            HOME_PATH: self.home,
            DEEP_PATH: self.deep,
        }

    def handle(self, req):
        route = self.routes.get(req.path)
        return route(req) if route else not_found()

    def home(self, req):
        return Response(body=page("Halden Cloud", HOME_COLOUR,
                                  f"<a class=\"target\" id=\"deep-link\" href=\"{DEEP_PATH}\">"
                                  "Open a deep page</a>", "home"))

    def deep(self, req):
        return Response(body=page("Halden Cloud deep page", DEEP_COLOUR,
                                  "<p>A page below the start page.</p>", "deep"))


class ReleaseSite:
    """The release host; it serves nothing yet."""

    def __init__(self):
        self.routes = {}

    def handle(self, req):
        route = self.routes.get(req.path)
        return route(req) if route else not_found()


def not_found():
    return Response(status=404, body=b"not found", content_type="text/plain")


class StandIn:
    """Dispatches requests by Host to a site and writes the request log."""

    def __init__(self, log_path):
        service, release = ServiceSite(), ReleaseSite()
        self.sites = {h: service for h in hosts.SERVICE_HOSTS}
        self.sites.update({h: release for h in hosts.RELEASE_HOSTS})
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
            "status": resp.status,
        }
        with self._lock:
            self._log.write(json.dumps(entry) + "\n")
            self._log.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin/1"
    timeout = 60  # idle keep-alive connections end on their own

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


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True, help="JSON-lines request log (appended)")
    p.add_argument("--bind", default=hosts.SERVICE_ADDRESS)
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--start-downloads", action="store_true",
                   help="the service's start page is the downloads page")
    args = p.parse_args(argv)
    standin = StandIn(args.log)
    downloads.register(standin.sites[hosts.GLOBAL_WEB_HOST].routes, Response,
                       start_page=args.start_downloads)
    server = Server((args.bind, args.port), standin, tls_context(args.cert, args.key))
    print(f"ready {args.bind}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
