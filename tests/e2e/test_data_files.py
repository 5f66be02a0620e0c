"""The program's data files as a hostile desktop leaves them: FIFOs that a writer holds open,
stored cookies no Set-Cookie header could carry, expiries past what the engine takes."""

import json
import os
import signal
import time

from . import harness
from .harness import wait_until
from .test_session import (GLOBAL, NOTHING_RESTORED, RESTORED, SESSION, WEBAUTH, SessionCase,
                           sent_cookies)

standin = harness.standin

ANSWER_LIMIT = 1.0  # seconds the event loop may be away at most


def stored(name, value, expiry=2000000000):
    return {"url": "", "name": name, "value": value, "domain": ".haldencloud.example",
            "path": "/", "secure": True, "httpOnly": True, "expirationDate": expiry,
            "sameSite": "lax"}


class DataFiles(SessionCase):

    def hold_fifo(self, path):
        """A FIFO at `path` with a writer that never writes: a blocking read waits for ever."""
        os.mkfifo(path, 0o600)
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)

    def timed(self, what, call):
        start = time.monotonic()
        call()
        took = time.monotonic() - start
        self.assertLess(took, ANSWER_LIMIT, f"{what} took {took:.2f} s")
        return took

    def test_fifos_at_both_files_hold_neither_the_start_nor_the_event_loop(self):
        self.env.app_data.mkdir(parents=True)
        self.hold_fifo(self.env.settings_path)
        self.hold_fifo(self.cookie_path)
        p, win, _service = self.open_service_page()
        # The window and the tray item answer at once, the loop serving them.
        self.timed("xprop on the window", lambda: self.env.x.prop(win.id, "WM_NAME"))
        self.timed("the tray menu over D-Bus", lambda: p.tray().layout())
        err = wait_until("the restore's line", lambda: NOTHING_RESTORED in p.stderr()
                         and p.stderr())
        self.assertNotIn("restore retry", err)
        # The FIFO at settings.json was no settings file: the defaults took its place.
        self.assertTrue(self.env.settings_path.is_file())
        self.assertEqual(json.loads(self.env.settings_path.read_text())["opacity"], 1.0)
        # A sign-in is saved: the written file takes the FIFO's place.
        self.sign_in(win)
        self.wait_signed_in_on_disk()
        self.assertTrue(self.cookie_path.is_file())
        self.timed("the tray menu after the save", lambda: p.tray().layout())
        # SIGTERM is served.
        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0, p.stderr()[-3000:])

    def restart_with(self, cookies):
        """Writes `cookies` as cookies.json and starts the program on the service; answers
        the program, its window and the service's first request."""
        self.env.start_standin()
        self.env.app_data.mkdir(parents=True, exist_ok=True)
        self.cookie_path.write_text(json.dumps(cookies))
        since = len(self.log_entries())
        p = self.env.launch()
        win = p.wait_window()
        return p, win, self.first_service_request(since)

    def test_a_stored_value_holding_cr_lf_never_reaches_the_service_as_a_header(self):
        p, _win, request = self.restart_with([
            stored(SESSION, "s3ss10n"),
            stored("inject", "1\r\nX-Injected: 1"),
            stored(WEBAUTH, "w3bauth"),
        ])
        self.assertEqual((request["host"], request["path"]), (GLOBAL, "/"))
        sent = sent_cookies(request)
        self.assertEqual((sent.get(SESSION), sent.get(WEBAUTH)), ("s3ss10n", "w3bauth"), sent)
        self.assertNotIn("inject", sent)
        for entry in self.log_entries():
            self.assertNotIn("x-injected", entry.get("header_names") or [], entry)
        err = wait_until("the restore lines", lambda: RESTORED in p.stderr() and p.stderr())
        self.assertIn("[cookies] restore skipped inject: its value holds a character no cookie "
                      "value may carry\n", err)
        self.assertIn("[cookies] applied 2 cookies from disk\n", err)
        self.assertNotIn("X-Injected", err)

    def test_an_expiry_in_milliseconds_is_restored_on_the_first_attempt(self):
        p, _win, request = self.restart_with([
            stored(SESSION, "s3ss10n", 1800000000000),
            stored(WEBAUTH, "w3bauth", 2 ** 63 - 1),
        ])
        sent = sent_cookies(request)
        self.assertEqual((sent.get(SESSION), sent.get(WEBAUTH)), ("s3ss10n", "w3bauth"), sent)
        err = wait_until("the restore lines", lambda: RESTORED in p.stderr() and p.stderr())
        self.assertNotIn("restore retry", err)
        self.assertNotIn("out of range", err)
