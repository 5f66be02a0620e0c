"""The release host's answers in end-to-end runs, read from a folder that the test fills.

FOLDER/routes.json maps a request path to an answer; every member is optional:

    {"/cinevo/releases/latest/download/latest.json": {"file": "latest.json"},
     "/cinevo/packages/cinevo_2.0.7_amd64.deb": {"file": "cinevo_2.0.7_amd64.deb",
                                                 "content_type": "application/octet-stream"},
     "/cinevo/first/latest.json": {"status": 404},
     "/cinevo/stalled.json": {"stall": 120},
     "/cinevo/moved.json": {"status": 302, "location": "https://releases.cinevo.example/x"}}

"status" defaults to 200, "file" names a file in FOLDER (otherwise "body" is the text sent),
"stall" holds the answer back for that many seconds before anything is sent, "location" is
sent as the Location header. The table is
read again for every request, so a test changes the answers while the program runs.
"""

import json
import time
from pathlib import Path


class FolderRoutes:
    """A route table (path -> route) whose entries come from FOLDER/routes.json."""

    def __init__(self, folder, response_type):
        self.folder = Path(folder)
        self.response_type = response_type

    def _table(self):
        try:
            return json.loads((self.folder / "routes.json").read_text())
        except FileNotFoundError:
            return {}

    def get(self, path, default=None):
        plan = self._table().get(path)
        if plan is None:
            return default
        return lambda req: self.answer(plan)

    def answer(self, plan):
        if plan.get("stall"):
            time.sleep(float(plan["stall"]))
        if "file" in plan:
            body = (self.folder / plan["file"]).read_bytes()
        else:
            body = plan.get("body", "").encode("utf-8")
        headers = [("Location", plan["location"])] if "location" in plan else []
        return self.response_type(status=int(plan.get("status", 200)), body=body,
                                  content_type=plan.get("content_type", "application/json"),
                                  headers=headers)


class RouteFolder:
    """The test's side of FOLDER: the routes it writes and the files they name."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.routes = {}
        self.save()

    def save(self):
        # Whole or not at all: the host reads the table while it is being changed.
        tmp = self.folder / "routes.json.tmp"
        tmp.write_text(json.dumps(self.routes))
        tmp.replace(self.folder / "routes.json")

    def answer(self, path, **plan):
        self.routes[path] = plan
        self.save()


def install(site, folder, response_type):
    """Fills `site`'s route table from FOLDER."""
    site.routes = FolderRoutes(folder, response_type)
