"""Start, close to the tray, second launch, start minimised, exit."""

import json
import os
import signal
import stat

from . import harness
from .harness import E2ETestCase, holds_for, wait_until

SETTINGS_MINIMISED = '{\n  "opacity": 1.0,\n  "alwaysOnTop": false,\n  "startMinimised": true\n}'
HIDDEN_FOR = 6  # past the start-up watchdog's 1.75 s and the first page load


class Lifecycle(E2ETestCase):

    def test_first_start_shows_one_undecorated_window_on_the_loading_page(self):
        p = self.env.launch()
        win = p.wait_window()
        x = self.env.x

        self.assertEqual((win.width, win.height), (harness.WIDTH, harness.HEIGHT))
        # No frame from the window manager: the top-level window that holds ours is ours in
        # size, and the manager reports no frame extents.
        frame = x.info(x.frame(win.id))
        self.assertEqual((frame.width, frame.height), (win.width, win.height),
                         f"window manager frame {frame} around {win}")
        self.assertIn(x.cardinals(win.id, "_NET_FRAME_EXTENTS"), (None, [0, 0, 0, 0]))
        motif = x.cardinals(win.id, "_MOTIF_WM_HINTS")
        self.assertIsNotNone(motif, "no _MOTIF_WM_HINTS on an undecorated window")
        self.assertTrue(motif[0] & 2 and motif[2] == 0, f"_MOTIF_WM_HINTS {motif}")
        # The program's icon reaches the window manager (once the window is on screen).
        self.assertEqual(wait_until("the window icon", lambda: x.icon_sizes(win.id)), [(256, 256)])

        # Once the home page starts loading, its regional host is remembered as well.
        with_host = harness.FIRST_SETTINGS[:-2] + b',\n  "quillHost": "www.haldencloud.example"\n}'
        self.assertIn(self.env.settings_path.read_bytes(), (harness.FIRST_SETTINGS, with_host))

        # Shown once: it stays the only visible window and is not hidden again.
        self.assertTrue(holds_for(lambda: len(p.visible_windows()) == 1, 3),
                        f"visible windows: {p.visible_windows()}")
        self.assertTrue(p.tray().registered())

        self.wait_colour(win, harness.LOADING_RGB, "the loading page", share=0.97)
        self.assert_loading_page(self.shot(win, "loading-page"))

    def test_window_manager_close_hides_and_tray_show_brings_it_back(self):
        p, win = self.launch_shown()
        self.env.x.wm_close(win.id)
        p.wait_no_window()
        self.assertTrue(holds_for(lambda: p.running() and not p.visible_windows(), 2),
                        "the window came back or the program ended after a close")
        self.assertIsNotNone(self.env.x.info(win.id),
                             "the close request destroyed the window instead of hiding it")
        self.assertTrue(p.tray().registered())

        p.tray().click("Show Cinevo")
        shown = p.wait_window()
        self.assertEqual((shown.width, shown.height), (harness.WIDTH, harness.HEIGHT))

    def test_a_data_folder_that_cannot_be_made_is_said_once_and_the_program_runs(self):
        # A plain file where the web view's folder belongs.
        self.env.app_data.mkdir(parents=True, exist_ok=True)
        (self.env.app_data / "webview").write_text("not a folder")
        p = self.env.launch()
        p.wait_window()
        self.assertTrue(p.running())
        lines = [l for l in p.stderr().splitlines() if l.startswith("web view data folder ")]
        self.assertEqual(len(lines), 1, p.stderr())
        self.assertIn("keeps its data in memory", lines[0])

    def test_second_launch_exits_and_shows_the_first_copy(self):
        # Hidden with the bar's close button on the service's page.
        first, win, _service = self.open_service_page()
        self.press_bar_button(win, "close")
        first.wait_no_window()

        second = self.env.launch()
        self.assertEqual(second.wait_exit(), 0, second.stderr())
        first.wait_window()
        self.assertTrue(first.running())
        registered = [e for e in self.env.bus_event_list("registered")]
        self.assertEqual(len(registered), 1, f"tray items: {registered}")


# How the program is asked to start minimised, and how its window is then brought up.
START_MINIMISED = {
    "switch_then_tray_show": (["--start-minimised"], None, "tray"),
    "setting_then_tray_show": ([], SETTINGS_MINIMISED, "tray"),
    "setting_then_second_launch": ([], SETTINGS_MINIMISED, "second-launch"),
}


def _start_minimised_case(args, settings, reveal):
    def test(self):
        if settings is not None:
            self.env.write_settings(settings)
        p = self.env.launch(*args)
        tray = p.tray()
        self.assertTrue(holds_for(lambda: p.running() and not p.visible_windows(), HIDDEN_FOR),
                        f"visible windows of a minimised start: {p.visible_windows()}")
        self.assertTrue(tray.registered())
        self.assertEqual(tray.entry("Start Minimised").toggle_state,
                         1 if settings is not None else 0)
        if reveal == "tray":
            tray.click("Show Cinevo")
        else:
            self.assertEqual(self.env.launch().wait_exit(), 0)
        win = p.wait_window()
        self.assertEqual((win.width, win.height), (harness.WIDTH, harness.HEIGHT))
        if settings is not None:
            # The stored switch is kept; loading home adds its regional host beside it.
            stored = json.loads(self.env.settings_path.read_text())
            self.assertEqual(stored.pop("quillHost", harness.hosts.GLOBAL_WEB_HOST),
                             harness.hosts.GLOBAL_WEB_HOST)
            self.assertEqual(stored, json.loads(settings))
    return test


for _name, _case in START_MINIMISED.items():
    setattr(Lifecycle, "test_start_minimised_" + _name, _start_minimised_case(*_case))


# Ways to end the program; each must end it with status 0, take the tray item away and leave
# neither the single-instance socket nor a half-written cookie file behind.
EXITS = {
    "tray_quit": lambda p: p.tray().click("Quit", ends_program=True),
    "sigterm": lambda p: os.kill(p.pid, signal.SIGTERM),
    "sighup": lambda p: os.kill(p.pid, signal.SIGHUP),
}


def _exit_case(request):
    def test(self):
        p, _win = self.launch_shown()
        item = p.tray()
        request(p)
        self.assertEqual(p.wait_exit(), 0, p.stderr()[-3000:])
        wait_until("the tray item to leave the watcher", lambda: not item.registered())
        self.assertFalse(self.env.bus.name_has_owner(item.service))
        self.assertEqual(list(self.env.runtime.rglob("*.sock")), [])
        self.assertEqual(list(self.env.app_data.glob("cookies.tmp.*")), [])
        cookies = self.env.app_data / "cookies.json"
        if cookies.exists():  # written only once the engine holds a cookie: whole if at all
            self.assertIsInstance(json.loads(cookies.read_text()), list)
    return test


for _name, _request in EXITS.items():
    setattr(Lifecycle, "test_exit_status_0_after_" + _name, _exit_case(_request))


# Runtime folders the program cannot use: each is passed over with a line that says why, and
# the program starts with its socket in its own cache folder, a second launch handing over to it.
def _missing(env):
    env.extra_env["XDG_RUNTIME_DIR"] = str(env.root / "gone")


def _unset(env):
    env.extra_env["XDG_RUNTIME_DIR"] = None


def _another_users(env):
    # `su` keeping the variable: the folder and the program's folder in it are another user's.
    ours = env.runtime / harness.IDENTIFIER
    ours.mkdir(mode=0o700)
    for path in (ours, env.runtime):
        os.chown(path, 65534, 65534)


def _left_open(env):
    (env.runtime / harness.IDENTIFIER).mkdir()
    os.chmod(env.runtime / harness.IDENTIFIER, 0o755)


RUNTIME_FOLDERS = {  # name: (spoil the environment, the line that says why, or None)
    "unset": (_unset, None),
    "missing": (_missing, "No such file or directory"),
    "another_users": (_another_users, "owned by another user"),
    "left_0755": (_left_open, "open to other users"),
}


def _runtime_case(spoil, reason):
    def test(self):
        spoil(self.env)
        first = self.env.launch()
        first.wait_window()
        fallback = self.env.cache / (harness.IDENTIFIER + ".run")
        socket = fallback / "instance.sock"
        wait_until("the socket in the cache folder", socket.is_socket)
        self.assertEqual(stat.S_IMODE(fallback.stat().st_mode), 0o700)
        if reason is not None:
            self.assertRegex(first.stderr(), r"single instance: runtime dir: .*" + reason
                             + r".*; using " + str(fallback) + "\n")
        second = self.env.launch()
        self.assertEqual(second.wait_exit(), 0, second.stderr())
        self.assertTrue(first.running())
        self.assertEqual(len(first.visible_windows()), 1)
        first.tray().click("Quit", ends_program=True)
        self.assertEqual(first.wait_exit(), 0, first.stderr()[-3000:])
        self.assertFalse(socket.exists())
    return test


for _name, (_spoil, _reason) in RUNTIME_FOLDERS.items():
    setattr(Lifecycle, "test_a_runtime_folder_" + _name + "_gives_way_to_a_private_one",
            _runtime_case(_spoil, _reason))
