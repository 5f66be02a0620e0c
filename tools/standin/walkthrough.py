#!/usr/bin/env python3
"""Runs the built program against the stand-in service in a private network and mount
namespace (as the end-to-end tests do, with their harness), as root.

    walkthrough.py BINARY            first start, sign in, restart, still signed in; prints a
                                     screenshot path per step and the program's "[cookies]"
                                     lines; exit status 0 when the sign-in survived the restart
    walkthrough.py --interactive BINARY
                                     on the current display: the program against the stand-in
                                     until Ctrl+C

Without DISPLAY the harness starts its own Xvfb with openbox. Everything the run starts is
ended when it ends; every wait is bounded.
"""

import argparse
import importlib.util
import json
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

EXIT_LIMIT = 20.0


def load_harness():
    found = importlib.util.spec_from_file_location("cinevo_e2e_harness",
                                                   REPO / "tests" / "e2e" / "harness.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def say(*parts):
    print(*parts, flush=True)


class Walkthrough:
    def __init__(self, harness, out_dir):
        self.h = harness
        self.out = out_dir
        self.standin = harness.standin
        self.env = harness.TestEnv(out_dir.name)
        self.env.extra_env["GTK_THEME"] = "Adwaita"
        self.service = self.env.start_standin()
        self.step = 0

    # -- helpers

    def wait_colour(self, win, colour, what, share=0.2, timeout=30.0):
        rgb = self.standin.rgb(colour)

        def probe():
            return self.env.x.window_shot(win.id).fraction(rgb) >= share
        self.h.wait_until(what, probe, timeout, interval=0.5)

    def click(self, win, target):
        self.env.x.click(win.id, *self.standin.target_centre(target, win.width, win.height))

    def shot(self, win, label, what):
        self.step += 1
        path = self.env.artifacts / f"{self.step}-{label}.png"
        self.env.x.window_shot(win.id).save_png(path)
        say(f"{self.step}. {what}")
        say(f"   screenshot: {path}")

    def cookie_file(self):
        path = self.env.app_data / "cookies.json"
        try:
            return json.loads(path.read_text())
        except (OSError, ValueError):
            return None

    def signed_in_on_disk(self):
        cookies = self.cookie_file() or []
        names = {c.get("name", "").upper() for c in cookies}
        return {self.standin.SESSION_COOKIE, self.standin.WEBAUTH_COOKIE} <= names

    def quit(self, program):
        program.tray().click("Quit", ends_program=True)
        return program.wait_exit(EXIT_LIMIT)

    # -- the run

    def run(self):
        s = self.standin
        first = self.env.launch()
        win = first.wait_window(30)
        first.tray(30)
        self.h.wait_until("the service's start page (GET /)", lambda: self.service.requests("/"),
                          40)
        self.wait_colour(win, s.HOME_COLOUR, "the start page on screen", share=0.4)
        self.shot(win, "first-start", "first start: the service's start page under the program's "
                  "window bar, signed out")

        self.click(win, "sign-in")
        self.wait_colour(win, s.SIGN_IN_PAGE_COLOUR, "the sign-in form", share=0.4)
        self.click(win, "submit")
        self.h.wait_until("the sign-in at the stand-in",
                          lambda: self.service.requests(s.SIGN_IN_PATH, method="POST"))
        self.wait_colour(win, s.FILES_COLOUR, "the signed-in file list")
        try:
            self.h.wait_until("the sign-in cookies in cookies.json", self.signed_in_on_disk, 15)
        except self.h.WaitTimeout:
            pass  # reported below with what the file holds
        self.shot(win, "signed-in", f"signed in as {s.DEFAULT_USER} (clicked \"Sign in\", then the "
                  "form's \"Sign in\" button): the file list")
        on_disk = self.cookie_file()
        if on_disk is None:
            say("   cookies.json: missing or unreadable")
        else:
            say(f"   cookies.json: {len(on_disk)} cookies (values not shown): "
                + ", ".join(f"{c.get('name')} on {c.get('domain')}" for c in on_disk))

        status = self.quit(first)
        say(f"   quit from the tray menu: exit status {status}")
        before = len(self.service.requests())
        second = self.env.launch()
        win = second.wait_window(30)

        def first_service_request():
            return [r for r in self.service.requests()[before:]
                    if r["host"] in self.h.hosts.SERVICE_HOSTS]
        self.h.wait_until("the second run's first request", first_service_request, 60)
        request = first_service_request()[0]
        sent = [c.split("=", 1)[0].strip() for c in (request.get("cookie") or "").split(";")
                if "=" in c]
        try:
            self.wait_colour(win, s.FILES_COLOUR, "the signed-in file list after the restart")
            still = True
        except self.h.WaitTimeout:
            still = False
        self.shot(win, "after-restart", "started again: " + (
            "still signed in, the file list" if still else "NOT signed in"))
        say(f"   the service's first request ({request['method']} {request['path']}) carried "
            f"the cookies: {', '.join(sent) if sent else 'none'}")
        new_sign_ins = self.service.requests(s.SIGN_IN_PATH, method="POST")
        ok = (still and s.SESSION_COOKIE in sent and s.WEBAUTH_COOKIE in sent
              and len(new_sign_ins) == 1)

        status = self.quit(second)
        say(f"   quit from the tray menu: exit status {status}")
        say("the program's [cookies] lines:")
        for n, program in enumerate((first, second), 1):
            lines = [line for line in program.stderr().splitlines() if "[cookies]" in line]
            for line in lines or ["(none)"]:
                say(f"   run {n}: {line}")
        say(f"everything this run kept (screenshots, program output, the stand-in's request "
            f"log): {self.env.artifacts}")
        if ok:
            say("result: the sign-in survived the restart")
            return 0
        say("result: FAILED: the sign-in did not survive the restart")
        return 1

    def interactive(self):
        say(f"the stand-in service plays {self.h.hosts.GLOBAL_WEB_HOST} and "
            f"{self.h.hosts.CHINA_WEB_HOST}; the tray item sits on this run's own session bus, "
            "so Ctrl+C ends the program")
        program = self.env.launch()
        try:
            while program.running():
                time.sleep(0.5)
        except KeyboardInterrupt:
            os.kill(program.pid, signal.SIGTERM)
            try:
                program.wait_exit(EXIT_LIMIT)
            except self.h.WaitTimeout:
                pass
        for line in program.stderr().splitlines():
            if "[cookies]" in line:
                say("   " + line)
        return program.proc.returncode or 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--interactive", action="store_true")
    p.add_argument("binary")
    args = p.parse_args()
    os.environ["CINEVO_BIN"] = os.path.abspath(args.binary)
    out = Path(tempfile.mkdtemp(prefix="cinevo-run-", dir="/tmp"))
    os.environ["CINEVO_E2E_ARTIFACTS"] = str(out.parent)
    harness = load_harness()

    def stop(_signum, _frame):
        raise KeyboardInterrupt  # so that the clean-up below runs
    signal.signal(signal.SIGTERM, stop)
    try:
        walk = Walkthrough(harness, out)
    except harness.unittest.SkipTest as e:
        say(f"cannot run against the stand-in: {e}")
        return 2
    try:
        return walk.interactive() if args.interactive else walk.run()
    except KeyboardInterrupt:
        say("result: stopped")
        return 130
    except (AssertionError, RuntimeError) as e:
        say(f"result: FAILED: {e}")
        walk.env.save_evidence("failure")
        say(f"   screenshot: {walk.env.artifacts / 'screen-failure.png'}")
        return 1
    finally:
        walk.env.close()
        harness.Session.get().close()


if __name__ == "__main__":
    sys.exit(main())
