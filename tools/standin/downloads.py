"""Downloads on the stand-in service: a page whose blocks start downloads, and the files.

- PAGE_PATH: four large blocks, one per kind of download (BLOCKS gives each block's place as
  fractions of the window, so that a test can click it):
  "report"  a link whose navigation turns into the download of REPORT_NAME (REPORT_BODY);
  "pair"    two downloads started together, both named PAIR_NAME; the server answers neither
            before both have been asked for, so they are in flight at the same time;
  "broken"  the download of BROKEN_NAME, which the server cuts off half-way;
  "markup"  a file whose name (MARKUP_NAME) holds characters that notification markup reads.

    add_arguments(parser)                       adds --start-downloads
    register(routes, Response[, start_page])    adds these routes to a site's route table
"""

import threading

REPORT_NAME = "report.pdf"
# Every byte value, so that any change on the way shows.
REPORT_BODY = b"%PDF-1.4\n" + bytes(range(256)) * 512 + b"\n%%EOF\n"
PAIR_NAME = "pair.bin"
BROKEN_NAME = "broken.zip"
BROKEN_LENGTH = 4 * 1024 * 1024  # announced; half of it is sent
MARKUP_NAME = "Tom & Jerry <b>.txt"

PAGE_PATH = "/downloads/"
FILES = "/downloads/files/"
REPORT_PATH = FILES + REPORT_NAME
PAIR_PATH = FILES + PAIR_NAME  # asked for with ?n=1 and ?n=2
BROKEN_PATH = FILES + BROKEN_NAME
MARKUP_PATH = FILES + "markup"

PAGE_COLOUR = "#2d6cdf"
BLOCK_COLOUR = "#ffd400"
# name -> (left, top, width, height) as fractions of the viewport
BLOCKS = {
    "report": (0.05, 0.15, 0.40, 0.30),
    "pair": (0.55, 0.15, 0.40, 0.30),
    "broken": (0.05, 0.55, 0.40, 0.30),
    "markup": (0.55, 0.55, 0.40, 0.30),
}


def block_centre(name, width, height):
    """The middle of block `name` in a viewport of `width` x `height` pixels."""
    left, top, w, h = BLOCKS[name]
    return int((left + w / 2) * width), int((top + h / 2) * height)


class _Truncated(bytes):
    """A body that announces more than it holds: the handler sends the announced length as
    Content-Length, writes what there is and, told "Connection: close", hangs up."""

    announced = 0

    def __len__(self):
        return self.announced


class _Pair:
    """Holds each of two requests until the other has arrived (or 10 s have passed)."""

    def __init__(self):
        self.barrier = threading.Barrier(2, timeout=10)

    def wait(self):
        try:
            self.barrier.wait()
        except threading.BrokenBarrierError:
            self.barrier.reset()


def _page_html():
    blocks = []
    for name, (left, top, w, h) in BLOCKS.items():
        style = (f"position:absolute;left:{left * 100}%;top:{top * 100}%;width:{w * 100}%;"
                 f"height:{h * 100}%;background:{BLOCK_COLOUR};color:#000;display:block;"
                 "font:24px sans-serif;text-align:center")
        if name == "pair":
            blocks.append(f"<a id=\"pair\" style=\"{style}\" href=\"#\" "
                          "onclick=\"startPair(); return false;\">Two files at once</a>")
            continue
        href = {"report": REPORT_PATH, "broken": BROKEN_PATH, "markup": MARKUP_PATH}[name]
        blocks.append(f"<a id=\"{name}\" style=\"{style}\" href=\"{href}\">{name}</a>")
    # Frames of their own: a second navigation of the page would cancel the first download
    # before it began.
    script = ("function startPair(){for(const n of [1,2]){const f=document.createElement('iframe');"
              f"f.style.display='none';f.src='{PAIR_PATH}?n='+n;document.body.appendChild(f);}}}}")
    return ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>Halden Cloud files</title><style>html,body{margin:0;height:100%}"
            f"body{{background:{PAGE_COLOUR}}}</style><script>{script}</script></head>"
            f"<body data-page=\"downloads\">{''.join(blocks)}</body></html>").encode("utf-8")


def add_arguments(parser):
    parser.add_argument("--start-downloads", action="store_true",
                        help="the service's start page is the downloads page")


def register(routes, response, start_page=False):
    """Adds the download page and its files to a site's route table (path -> handler);
    `response` is the stand-in's response type. With `start_page` the page is also served at
    "/", which is where a test's program starts."""
    pair = _Pair()

    def attachment(name, body, content_type="application/octet-stream", headers=()):
        return response(body=body, content_type=content_type,
                        headers=[("Content-Disposition", f"attachment; filename=\"{name}\""),
                                 *headers])

    def page(req):
        return response(body=_page_html())

    def report(req):
        return attachment(REPORT_NAME, REPORT_BODY, "application/pdf")

    def pair_file(req):
        pair.wait()
        n = (req.query.get("n") or ["0"])[0]
        return attachment(PAIR_NAME, f"pair file {n}\n".encode() * 1024)

    def broken(req):
        body = _Truncated(bytes(range(256)) * (BROKEN_LENGTH // 2 // 256))
        body.announced = BROKEN_LENGTH
        return attachment(BROKEN_NAME, body, "application/zip", [("Connection", "close")])

    def markup(req):
        return attachment(MARKUP_NAME, b"a name with markup in it\n", "text/plain")

    routes.update({
        PAGE_PATH: page,
        REPORT_PATH: report,
        PAIR_PATH: pair_file,
        BROKEN_PATH: broken,
        MARKUP_PATH: markup,
    })
    if start_page:
        routes["/"] = page
