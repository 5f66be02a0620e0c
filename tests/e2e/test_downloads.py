"""Downloads from a hosted page: saved whole into the Downloads folder under a name that
overwrites nothing, with a desktop notification whose click shows the file."""

import html
import time
from urllib.parse import unquote, urlsplit

from . import harness
from .harness import BAR_HEIGHT, E2ETestCase, wait_until

dl = harness.standin.downloads
PAGE_RGB = harness.standin.rgb(dl.PAGE_COLOUR)
COMPLETE = "Cinevo download complete"
FAILED = "Cinevo download failed"
NOTIFY_NAME, NOTIFY_PATH = "org.freedesktop.Notifications", "/org/freedesktop/Notifications"


class Downloads(E2ETestCase):
    notifications = True
    bus_stub_args = ("--file-manager",)

    def open_downloads_page(self):
        """The program on the stand-in's downloads page (its start page for these tests)."""
        self.service = self.env.start_standin("--start-downloads")
        self.env.extra_env.update({"GTK_THEME": "Adwaita"})
        self.program = self.env.launch()
        self.win = self.program.wait_window()
        wait_until("GET / at the stand-in", lambda: self.service.requests("/"))
        self.wait_colour(self.win, PAGE_RGB, "the downloads page", share=0.3)

    def click(self, block):
        x, y = dl.block_centre(block, self.win.width, self.win.height - BAR_HEIGHT)
        self.env.x.click(self.win.id, x, BAR_HEIGHT + y)

    def notes(self):
        return self.env.bus_event_list("notify")

    def wait_notes(self, count, what):
        def probe():
            self.program._check_alive()
            notes = self.notes()
            return notes if len(notes) >= count else None
        return wait_until(what, probe)

    @property
    def downloads(self):
        return self.env.home / "Downloads"

    def names(self, folder=None):
        folder = folder or self.downloads
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []

    def assert_page_kept(self, label):
        """The page that started the download is still on show: no engine error page."""
        img = self.shot(self.win, label)
        share = img.crop(0, BAR_HEIGHT, img.width, img.height - BAR_HEIGHT).fraction(PAGE_RGB)
        self.assertGreater(share, 0.3, f"the downloads page is gone ({share:.0%} of it shows)")

    def test_link_download_is_saved_whole_and_again_under_a_new_name(self):
        self.open_downloads_page()
        self.click("report")
        note = self.wait_notes(1, "the first download's notification")[0]
        self.assertEqual((note["summary"], note["body"]),
                         (COMPLETE, dl.REPORT_NAME + " saved to Downloads"))
        self.assertEqual(note["app_name"], "Cinevo")
        self.assertIn("default", note["actions"][0::2])
        self.assertEqual((self.downloads / dl.REPORT_NAME).read_bytes(), dl.REPORT_BODY)
        self.assert_page_kept("after-first-download")

        self.click("report")
        note = self.wait_notes(2, "the second download's notification")[1]
        self.assertEqual((note["summary"], note["body"]),
                         (COMPLETE, "report (1).pdf saved to Downloads"))
        self.assertEqual((self.downloads / "report (1).pdf").read_bytes(), dl.REPORT_BODY)
        self.assertEqual((self.downloads / dl.REPORT_NAME).read_bytes(), dl.REPORT_BODY)
        self.assertEqual(self.names(), ["report (1).pdf", dl.REPORT_NAME])
        self.assert_page_kept("after-second-download")
        # One request per click (the backend test shows that no retry is left pending).
        self.assertEqual(len(self.service.requests(dl.REPORT_PATH)), 2)

        # Clicking the notification shows the file in the file manager.
        self.env.bus.call(NOTIFY_NAME, NOTIFY_PATH,
                          "org.cinevo.E2E.Notifications.Invoke", note["id"], "default")
        shown = wait_until("ShowItems at the file manager",
                           lambda: self.env.bus_event_list("file-manager"))
        self.assertEqual(shown[0]["method"], "ShowItems")
        self.assertEqual([unquote(urlsplit(u).path) for u in shown[0]["uris"]],
                         [str(self.downloads / "report (1).pdf")])

    def test_two_downloads_started_together_get_two_names(self):
        self.open_downloads_page()
        self.click("pair")
        notes = self.wait_notes(2, "both downloads' notifications")
        self.assertEqual({n["summary"] for n in notes}, {COMPLETE})
        self.assertEqual(sorted(n["body"] for n in notes),
                         ["pair (1).bin saved to Downloads", "pair.bin saved to Downloads"])
        self.assertEqual(self.names(), ["pair (1).bin", "pair.bin"])
        bodies = sorted((self.downloads / n).read_bytes() for n in self.names())
        self.assertEqual(bodies, [f"pair file {n}\n".encode() * 1024 for n in (1, 2)])
        self.assertEqual(len(self.service.requests(dl.PAIR_PATH + "?n=1")), 1)
        self.assertEqual(len(self.service.requests(dl.PAIR_PATH + "?n=2")), 1)

    def test_cut_off_download_fails_and_leaves_no_file(self):
        self.open_downloads_page()
        self.click("broken")
        note = self.wait_notes(1, "the failure notification")[0]
        self.assertEqual((note["summary"], note["body"]),
                         (FAILED, "Could not download " + dl.BROKEN_NAME))
        self.assertEqual(self.names(), [])
        self.assert_page_kept("after-cut-off")
        # The page still works: the next download goes through under the same folder.
        self.click("report")
        note = self.wait_notes(2, "the next download's notification")[1]
        self.assertEqual(note["summary"], COMPLETE)
        self.assertEqual(self.names(), [dl.REPORT_NAME])

    def test_markup_in_a_name_is_shown_as_text(self):
        self.open_downloads_page()
        self.click("markup")
        note = self.wait_notes(1, "the notification")[0]
        self.assertEqual(note["summary"], COMPLETE)
        # The engine itself turns "<" and ">" in names into "_"; "&" stays.
        [name] = self.names()
        self.assertTrue(name.startswith("Tom & Jerry "), name)
        # The recorder says it reads body markup: the name arrives escaped.
        self.assertEqual(note["body"], html.escape(name, quote=False) + " saved to Downloads")
        self.assertIn("&amp;", note["body"])

    def test_user_download_folder_and_existing_files(self):
        folder = self.env.home / "Fetched"
        (self.env.config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        folder.mkdir()
        (folder / dl.REPORT_NAME).write_bytes(b"the user's own report")
        self.open_downloads_page()
        self.click("report")
        note = self.wait_notes(1, "the notification")[0]
        self.assertEqual(note["body"], "report (1).pdf saved to Downloads")
        self.assertEqual((folder / "report (1).pdf").read_bytes(), dl.REPORT_BODY)
        self.assertEqual((folder / dl.REPORT_NAME).read_bytes(), b"the user's own report")
        self.assertFalse(self.downloads.exists())

    def test_no_free_name_fails_without_touching_any_file(self):
        self.downloads.mkdir()
        (self.downloads / dl.REPORT_NAME).write_bytes(b"the user's own report")
        for n in range(1, 10000):
            (self.downloads / f"report ({n}).pdf").write_bytes(b"older")
        self.open_downloads_page()
        self.click("report")
        note = self.wait_notes(1, "the failure notification")[0]
        self.assertEqual((note["summary"], note["body"]),
                         (FAILED, "Could not download " + dl.REPORT_NAME))
        self.assertEqual((self.downloads / dl.REPORT_NAME).read_bytes(), b"the user's own report")
        self.assertEqual((self.downloads / "report (9999).pdf").read_bytes(), b"older")
        self.assertEqual(len(list(self.downloads.iterdir())), 10000)
        self.assert_page_kept("after-refusal")
        # One notification for the refused download: the next one's is the second.
        self.click("markup")
        notes = self.wait_notes(2, "the next download's notification")
        self.assertEqual([n["summary"] for n in notes], [FAILED, COMPLETE])


class HungNotificationServer(E2ETestCase):
    """A notification server that takes every call and never answers holds nothing up: the
    program's event loop goes on serving the window while the calls wait."""

    notifications = True
    bus_stub_args = ("--hang-notifications",)
    ANSWER_WITHIN = 1.0  # seconds for the window's client to answer a ping

    def test_window_answers_while_the_server_sits_on_a_download_notification(self):
        self.service = self.env.start_standin("--start-downloads")
        self.env.extra_env.update({"GTK_THEME": "Adwaita"})
        program = self.env.launch()
        win = program.wait_window()
        self.wait_colour(win, PAGE_RGB, "the downloads page", share=0.3)
        x, y = dl.block_centre("report", win.width, win.height - BAR_HEIGHT)
        self.env.x.click(win.id, x, BAR_HEIGHT + y)
        downloads = self.env.home / "Downloads"
        wait_until("the download saved", lambda: (downloads / dl.REPORT_NAME).exists()
                   and (downloads / dl.REPORT_NAME).read_bytes() == dl.REPORT_BODY)
        wait_until("the notification server holding a call",
                   lambda: self.env.bus_event_list("held"))
        # Asked over a few seconds, all while the server holds the program's call.
        figures = []
        for _ in range(4):
            program._check_alive()
            figures.append(self.env.x.ping(win.id, self.ANSWER_WITHIN))
            time.sleep(0.5)
        harness.log("ping answered after " + ", ".join(
            "none" if f is None else f"{f * 1000:.0f} ms" for f in figures))
        self.assertNotIn(None, figures, "the window did not answer within "
                         f"{self.ANSWER_WITHIN} s while the notification server hung")
        # A second download goes through as well while the server still sits on the calls.
        self.env.x.click(win.id, x, BAR_HEIGHT + y)
        wait_until("the second download saved", lambda: (downloads / "report (1).pdf").exists())
        self.assertIsNotNone(self.env.x.ping(win.id, self.ANSWER_WITHIN))
