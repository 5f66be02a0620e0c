"""The Windows program under Wine, Xvfb and openbox, driven as a user would: the window, its
bar, the tray icon's menu (opened with a right click on Wine's tray, walked with the
keyboard), a second launch, start-up minimised and the update check's message box.

Runs in the Wine session of the test run (tools/wine-session.sh); CINEVO_WINE_SESSION names
its folder and CINEVO_WIN_BIN the program. Each test starts from no settings and no log-on
entry, and ends every program it started.
"""

import os
import queue
import subprocess
import threading
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SESSION_TOOL = REPO / "tools" / "wine-session.sh"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
IDENTIFIER = "org.cinevo.cinevo"
WAIT = 30
# What the build's stand-in engine says when it is asked for the home page, which it cannot show.
REFUSED_HOME = "web view main: this build has no web engine to show https://"
# The menu's entries the keyboard stops at (separators are skipped), in order.
MENU = ["Show Cinevo", "Start Minimised", "Refresh", "Sign Out", "Check for Updates",
        "Version 2.0.6", "Quit"]


def act_until(what, action, probe, tries=4, each=5):
    """Runs `action` until `probe` answers, waiting `each` seconds after each of `tries` runs.
    Wine drops input that reaches a window or its tray icon in the first moments after the
    program shows them, so the first keypress or click may do nothing."""
    for _ in range(tries):
        action()
        try:
            return wait_until(what, probe, timeout=each)
        except AssertionError:
            continue
    raise AssertionError(f"timed out waiting for {what}")


def wait_until(what, probe, timeout=WAIT, interval=0.1):
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Program:
    """One launch of the program, its standard error read as it comes."""

    def __init__(self, session, *args, binary=None):
        self.session = session
        self.proc = session.popen(["wine", binary or session.binary, *args])
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.put(raw.decode(errors="replace").rstrip("\r\n"))

    def wait_line(self, text, timeout=WAIT):
        end = time.monotonic() + timeout
        while not any(text in line for line in self.seen):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {text!r}; saw {self.seen}")
            try:
                self.seen.append(self.lines.get(timeout=left))
            except queue.Empty:
                pass

    def wait_exit(self, timeout=WAIT):
        return self.proc.wait(timeout=timeout)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Session:
    def __init__(self):
        self.dir = os.environ.get("CINEVO_WINE_SESSION", "")
        self.binary = os.environ.get("CINEVO_WIN_BIN", "")

    def popen(self, cmd, **kw):
        return subprocess.Popen([str(SESSION_TOOL), "run", self.dir, *cmd],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, **kw)

    def run(self, *cmd, check=True):
        done = subprocess.run([str(SESSION_TOOL), "run", self.dir, *cmd], capture_output=True,
                              text=True, timeout=60)
        if check and done.returncode != 0:
            raise AssertionError(f"{cmd} failed: {done.stderr}")
        return done.stdout

    def data_dir(self):
        return Path(self.dir) / "prefix/drive_c/users/root/AppData/Roaming" / IDENTIFIER


class WineCase(unittest.TestCase):
    """The session, the programs a test started and the X observations; no tests of its own."""

    @classmethod
    def setUpClass(cls):
        cls.s = Session()
        if not cls.s.dir or not cls.s.binary:
            raise unittest.SkipTest("CINEVO_WINE_SESSION and CINEVO_WIN_BIN are not set")

    def setUp(self):
        self.programs = []
        import shutil
        shutil.rmtree(self.s.data_dir(), ignore_errors=True)
        self.s.run("wine", "reg", "delete", RUN_KEY, "/v", "Cinevo", "/f", check=False)
        self.purge_tray()

    def tearDown(self):
        for p in self.programs:
            p.end()
        self.purge_tray()

    def purge_tray(self):
        """Wine's tray drops the icon of an ended program once the pointer passes over it."""
        trays = self.windows("^Wine System Tray$")
        if not trays:
            return
        x, y, w, h, _state = self.geometry(trays[0])
        moves = []
        for px in range(2, w, 8):
            moves += ["mousemove", str(x + px), str(y + h // 2), "sleep", "0.01"]
        self.s.run("xdotool", *moves, "mousemove", "0", str(y + h + 200), check=False)

    def launch(self, *args):
        p = Program(self.s, *args)
        self.programs.append(p)
        return p

    # --- X observations ----------------------------------------------------------------------

    def windows(self, name, visible_only=True):
        cmd = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + [
            "--name", name]
        out = self.s.run(*cmd, check=False)
        return [w for w in out.split() if w]

    def geometry(self, wid):
        info = self.s.run("xwininfo", "-id", wid)
        values = {}
        for line in info.splitlines():
            if ":" in line:
                k, v = line.strip().split(":", 1)
                values[k.strip()] = v.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]), values["Map State"])

    def main_window(self):
        return wait_until("the main window", lambda: (self.windows("^Cinevo$") or [None])[0])

    def choose(self, label):
        """Right-clicks the icon in Wine's tray and walks the menu to `label`."""
        tray = wait_until("Wine's tray", lambda: (self.windows("^Wine System Tray$") or [None])[0])

        def popup():
            # The open menu: the program's unnamed override-redirect window with a real size.
            out = self.s.run("xwininfo", "-root", "-children")
            for line in out.splitlines():
                if '(has no name): ("cinevo.exe"' in line and " 1x1+" not in line:
                    return line.split()[0]
            return None
        # The tray sits under a window at the screen's corner until raised.
        menu = act_until("the tray menu", lambda: self.s.run(
            "xdotool", "windowraise", tray, "sleep", "0.2", "mousemove", "--window", tray,
            "10", "10", "click", "3"), popup)
        # Wine keeps the keyboard with its tray window; the menu takes keys sent to it.
        keys = ["Down"] * (MENU.index(label) + 1) + ["Return"]
        self.s.run("xdotool", "key", "--window", menu, *keys, check=False)



class WineProgram(WineCase):

    # --- tests -------------------------------------------------------------------------------

    def test_window_is_undecorated_1280_by_800_moves_by_its_bar_and_resizes_by_its_edge(self):
        self.launch()
        wid = self.main_window()
        x, y, w, h, state = self.geometry(wid)
        self.assertEqual((w, h, state), (1280, 800, "IsViewable"))
        extents = self.s.run("xprop", "-id", wid, "_NET_FRAME_EXTENTS")
        self.assertIn("= 0, 0, 0, 0", extents, "the window manager framed the window")
        # A drag on the bar's filler (left of the buttons) moves the window.
        steps = ["mousemove", str(x + 200), str(y + 10), "mousedown", "1"]
        for i in range(1, 11):
            steps += ["mousemove", str(x + 200 + 15 * i), str(y + 10 + 8 * i), "sleep", "0.03"]
        steps += ["mouseup", "1"]
        self.s.run("xdotool", *steps)
        moved = wait_until("the window to move",
                           lambda: self.geometry(wid)[:2] == (x + 150, y + 80))
        self.assertTrue(moved)
        # A drag from the bottom-right corner resizes it.
        x, y = x + 150, y + 80
        steps = ["mousemove", str(x + w - 2), str(y + h - 2), "mousedown", "1"]
        for i in range(1, 11):
            steps += ["mousemove", str(x + w - 2 - 10 * i), str(y + h - 2 - 5 * i), "sleep",
                      "0.03"]
        steps += ["mouseup", "1"]
        self.s.run("xdotool", *steps)
        wait_until("the window to shrink",
                   lambda: self.geometry(wid)[:4] == (x, y, w - 100, h - 50))

    def test_window_shows_the_loading_page(self):
        self.launch()
        wid = self.main_window()
        _x, _y, w, h, _state = self.geometry(wid)
        background = (0xf5, 0xf5, 0xf7)

        def screenshot():
            return subprocess.run([str(SESSION_TOOL), "run", self.s.dir, "import", "-window", wid,
                                   "-depth", "8", "rgb:-"], capture_output=True,
                                  timeout=60).stdout

        def painted():
            # A window mapped a moment ago may not have had its first paint yet (all black).
            taken = screenshot()
            at = (5 * w + 5) * 3
            return taken if len(taken) == w * h * 3 and taken[at:at + 3] != b"\0\0\0" else None
        shot = wait_until("the window's first paint", painted)
        self.assertEqual(len(shot), w * h * 3)

        def pixel(px, py):
            at = (py * w + px) * 3
            return tuple(shot[at:at + 3])
        # The page's background (#f5f5f7) everywhere but the line of text (#1d1d1f) in the
        # middle.
        for corner in [(5, 5), (w - 5, 5), (5, h - 5), (w - 5, h - 5)]:
            self.assertEqual(pixel(*corner), background, corner)
        middle = [pixel(px, py) for py in range(h // 2 - 12, h // 2 + 12)
                  for px in range(w // 2 - 80, w // 2 + 80)]
        self.assertTrue(any(sum(p) < 3 * 0x80 for p in middle), "no text in the middle")

    def test_start_minimised_writes_settings_and_the_run_key_and_quit_ends_with_0(self):
        p = self.launch()
        self.main_window()
        self.choose("Start Minimised")
        settings = self.s.data_dir() / "settings.json"
        wait_until("settings.json to say startMinimised",
                   lambda: settings.exists() and '"startMinimised": true' in settings.read_text())
        def run_entry():
            out = self.s.run("wine", "reg", "query", RUN_KEY, check=False)
            return out if "Cinevo" in out else None
        entry = wait_until("the Run key's entry", run_entry)
        self.assertIn("cinevo.exe", entry.lower())
        self.choose("Quit")
        self.assertEqual(p.wait_exit(), 0)

    def test_closing_the_window_hides_it_to_the_tray_and_show_brings_it_back(self):
        p = self.launch()
        wid = self.main_window()
        # The window manager's close (Alt+F4 under openbox) asks the window to close.
        act_until("the window to hide", lambda: self.s.run(
            "xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4",
            check=False), lambda: not self.windows("^Cinevo$"))
        self.assertIsNone(p.proc.poll(), "closing the window ended the program")
        self.choose("Show Cinevo")
        self.assertEqual(self.main_window(), wid)

    def test_second_launch_ends_and_brings_the_first_forward(self):
        first = self.launch("--start-minimised")
        # The home page asked for after the restore, which setup's worker does once everything
        # setup queued has run: by then a first show would have happened.
        first.wait_line(REFUSED_HOME)
        self.assertEqual(self.windows("^Cinevo$"), [], "started minimised, yet shown")
        second = self.launch()
        self.assertEqual(second.wait_exit(), 0)
        wid = self.main_window()
        self.assertEqual(self.geometry(wid)[4], "IsViewable")
        active = self.s.run("xdotool", "getactivewindow", check=False).strip()
        self.assertEqual(active, wid)
        self.assertIsNone(first.proc.poll(), "the first copy ended")

    def test_session_end_saves_through_the_held_back_exit_and_ends_with_0(self):
        p = self.launch()
        p.wait_line(REFUSED_HOME)
        # Log-off as Wine plays it: every top-level window hears the session end.
        self.s.run("wine", "wineboot", "--end-session")
        self.assertEqual(p.wait_exit(), 0)
        # The exit was held back for the cookie save, which says why it could not save here.
        p.wait_line("[cookies] persist: ")

    def test_check_for_updates_shows_the_message_box_with_its_title(self):
        self.launch()
        self.main_window()
        self.choose("Check for Updates")
        # The title is "Cinevo — Check for Updates"; xdotool's pattern works on bytes.
        box = wait_until("the message box",
                         lambda: (self.windows("^Cinevo .* Check for Updates$") or [None])[0])
        self.assertEqual(self.s.run("xdotool", "getwindowname", box).strip(),
                         "Cinevo \u2014 Check for Updates")
        self.s.run("xdotool", "key", "--window", box, "Return", check=False)
        wait_until("the box to close",
                   lambda: not self.windows("^Cinevo .* Check for Updates$"))

    def test_without_the_runtime_a_message_box_says_so_and_setup_fails_with_101(self):
        # The program as shipped, Microsoft's own WebView2Loader.dll beside it, on a system
        # without the WebView2 runtime (none runs under Wine here).
        binary = os.environ.get("CINEVO_WIN_SHIPPED_BIN", "")
        if not binary:
            self.skipTest("CINEVO_WIN_SHIPPED_BIN is not set")
        p = Program(self.s, binary=binary)
        self.programs.append(p)
        title = "^Microsoft Edge WebView2 Runtime$"
        box = wait_until("the runtime's message box", lambda: (self.windows(title) or [None])[0])
        self.assertIsNone(p.proc.poll(), "the program ended before the box was answered")
        self.assertEqual(self.windows("^Cinevo$"), [], "the window showed without its engine")
        act_until("the box to close", lambda: self.s.run(
            "xdotool", "key", "--window", box, "Return", check=False),
            lambda: not self.windows(title))
        self.assertEqual(p.wait_exit(), 101)
        p.wait_line("Failed to setup app: ")
        p.wait_line("no Microsoft Edge WebView2 Runtime (0x80070002")


if __name__ == "__main__":
    unittest.main()
