"""The tray item as a host sees it (StatusNotifierItem and its menu), watchers that start
late or restart, a classic X11 tray, and a desktop with no tray at all."""

import ctypes
import ctypes.util
import os
import re
import shutil
import signal
import subprocess

from . import harness
from .harness import E2ETestCase, read_jsonl, wait_until

ITEM_IFACE = "org.kde.StatusNotifierItem"
NO_TRAY_LINE = "[tray] no tray is available: closing the window minimises it instead"
# GLib's log format for criticals and warnings of any domain (Gtk, Gdk, GLib-GIO, ...).
TOOLKIT_COMPLAINT = re.compile(r"^(\([^)]*\): )?[\w.-]+-(CRITICAL|WARNING) \*\*", re.M)


def assert_no_toolkit_complaints(test, program):
    found = TOOLKIT_COMPLAINT.findall(program.stderr())
    test.assertFalse(found, "GTK/GLib criticals or warnings on stderr:\n" + program.stderr())


class Watcher:
    """Starts and stops the test's StatusNotifierWatcher (bus_stubs.py) like a panel."""

    def __init__(self, env):
        self.env = env

    def _stubs(self):
        return [p for p in self.env.popens
                if p.poll() is None and any("bus_stubs.py" in str(a) for a in p.args)]

    def stop(self):
        for p in self._stubs():
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
        wait_until("the watcher to leave the bus",
                   lambda: not self.env.bus.name_has_owner(harness.TrayItem.WATCHER[0]))

    def start(self):
        ready_before = len(self.env.bus_event_list("ready"))
        log = self.env.artifacts / "bus-stubs.stderr"
        with open(log, "ab") as err:
            self.env.popens.append(harness.spawn(
                [self.env.session.gi_python, str(harness.HERE / "bus_stubs.py"),
                 str(self.env.bus_events)], self.env.process_env(), stderr=err))
        wait_until("the new watcher", lambda: len(self.env.bus_event_list("ready")) > ready_before)


def registrations(env, program):
    return [e for e in read_jsonl(env.bus_events)
            if e["event"] == "registered" and env.bus.pid_of(e["service"]) == program.pid]


class StatusNotifierItem(E2ETestCase):

    def item_call(self, item, method, *args):
        return self.env.bus.call(item.service, item.path, f"{ITEM_IFACE}.{method}", *args)

    def mapped(self, win):
        return self.env.x.info(win.id).map_state == "IsViewable"

    def test_properties_say_a_normal_item_with_pixmaps_and_a_menu(self):
        p, _win = self.launch_shown()
        item = p.tray()
        self.assertIs(item.prop("ItemIsMenu"), False)
        self.assertEqual(item.prop("Status"), "Active")
        self.assertEqual(item.prop("Title"), "Cinevo")
        self.assertEqual(item.prop("Id"), "main-tray")
        self.assertEqual(item.prop("Category"), "ApplicationStatus")
        self.assertEqual(item.prop("ToolTip")[2], "Cinevo")
        self.assertEqual(item.menu_path(), "/MenuBar")
        pixmaps = item.prop("IconPixmap")
        sizes = sorted((w, h) for w, h, _data in pixmaps)
        self.assertIn((22, 22), sizes)
        self.assertIn((32, 32), sizes)
        for w, h, data in pixmaps:
            self.assertEqual(len(data), w * h * 4, f"pixmap {w}x{h}")
        # ARGB: the icon is not all transparent.
        w, h, data = max(pixmaps)
        self.assertTrue(any(data[i] for i in range(0, len(data), 4)), "a transparent icon")
        assert_no_toolkit_complaints(self, p)

    def test_activate_shows_the_window_and_the_other_clicks_do_not(self):
        p, win = self.launch_shown()
        item = p.tray()
        self.env.x.wm_close(win.id)
        p.wait_no_window()

        self.assertEqual(self.item_call(item, "SecondaryActivate", 0, 0), ())
        self.assertEqual(self.item_call(item, "Scroll", 120, "vertical"), ())
        # One more round trip through the program's loop: a show caused by the calls above
        # would have been posted before it is answered.
        item.prop("Status")
        self.assertFalse(self.mapped(win), "a middle click or a scroll showed the window")

        self.assertEqual(self.item_call(item, "Activate", 10, 10), ())
        shown = p.wait_window()
        self.assertEqual(shown.id, win.id)
        self.env.save_evidence("after-activate")
        assert_no_toolkit_complaints(self, p)

    def test_menu_lists_the_items_and_they_work(self):
        p, win = self.launch_shown()
        tray = p.tray()
        labels = [None if e.type == "separator" else e.label for e in tray.visible_entries()]
        self.assertEqual(labels, harness.MENU_LABELS)

        self.env.x.wm_close(win.id)
        p.wait_no_window()
        tray.click("Show Cinevo")
        p.wait_window()

        # A host that asks the item to show its menu itself gets a reply and a menu.
        self.assertEqual(self.item_call(tray, "ContextMenu", 50, 50), ())
        popup = wait_until("the context menu", lambda: [
            w for w in self.env.x.visible_windows(p.pid, min_side=20) if w.id != win.id])
        self.assertGreater(popup[0].height, 100, f"a menu of ten entries: {popup}")
        menu_shot = lambda: self.env.x.window_shot(popup[0].id)  # noqa: E731
        wait_until("the menu painted", lambda: menu_shot().count_dark() > 50)
        menu_shot().save_png(self.env.artifacts / "context-menu.png")
        harness.run(["xdotool", "key", "Escape"], env=self.env.process_env())

        tray.click("Quit", ends_program=True)
        self.assertEqual(p.wait_exit(), 0, p.stderr())
        assert_no_toolkit_complaints(self, p)

    def test_a_watcher_that_starts_late_or_restarts_gets_the_item(self):
        watcher = Watcher(self.env)
        watcher.stop()
        p = self.env.launch()
        win = p.wait_window()
        wait_until("the no-tray line", lambda: NO_TRAY_LINE in p.stderr())

        watcher.start()
        wait_until("the item registered with the late watcher",
                   lambda: len(registrations(self.env, p)) == 1)
        # With a tray again, closing hides the window into it.
        self.env.x.wm_close(win.id)
        p.wait_no_window()
        self.assertIsNotNone(self.env.x.info(win.id))
        self.assertIn(self.env.x.wm_state(win.id), (None, "Withdrawn"))

        # A panel restart: the same item registers with the new watcher.
        watcher.stop()
        watcher.start()
        wait_until("the item registered again", lambda: len(registrations(self.env, p)) == 2)
        item = p.tray()
        self.assertTrue(item.registered())
        self.assertEqual(self.item_call(item, "Activate", 0, 0), ())
        wait_until("the window shown", lambda: self.mapped(win))
        self.assertEqual(p.stderr().count(NO_TRAY_LINE), 1, p.stderr())
        assert_no_toolkit_complaints(self, p)


class NoTray(E2ETestCase):
    """No StatusNotifierWatcher on the bus and no X11 tray."""

    def setUp(self):
        super().setUp()
        Watcher(self.env).stop()

    def test_close_minimises_and_the_window_manager_brings_it_back(self):
        p = self.env.launch()
        win = p.wait_window()
        x = self.env.x
        for round_ in (1, 2):
            x.wm_close(win.id)
            wait_until("the window minimised", lambda: x.wm_state(win.id) == "Iconic")
            self.env.save_evidence(f"minimised-{round_}")
            self.assertTrue(p.running())
            # The taskbar's click: the window manager activates the window.
            harness.run(["xdotool", "windowactivate", str(win.id)], env=self.env.process_env(),
                        check=False)
            wait_until("the window back", lambda: x.wm_state(win.id) == "Normal"
                       and self.env.x.info(win.id).map_state == "IsViewable")
        self.assertEqual(p.stderr().count(NO_TRAY_LINE), 1, p.stderr())
        assert_no_toolkit_complaints(self, p)

    def test_start_minimised_starts_on_the_taskbar(self):
        p = self.env.launch("--start-minimised")
        wait_until("the no-tray line", lambda: NO_TRAY_LINE in p.stderr())

        def iconic_window():
            out = subprocess.run(["xdotool", "search", "--pid", str(p.pid)],
                                 env=self.env.process_env(), capture_output=True, text=True,
                                 timeout=15).stdout.split()
            return [int(w) for w in out if self.env.x.wm_state(int(w)) == "Iconic"]
        wid = wait_until("a minimised window", iconic_window)[0]
        self.assertEqual(self.env.x.info(wid).width, harness.WIDTH)
        harness.run(["xdotool", "windowactivate", str(wid)], env=self.env.process_env(),
                    check=False)
        win = p.wait_window()
        self.assertEqual((win.width, win.height), (harness.WIDTH, harness.HEIGHT))
        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0)
        assert_no_toolkit_complaints(self, p)


def x11_tray_manager_present(display):
    """Whether a system tray manager owns _NET_SYSTEM_TRAY_S0 on `display`."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XGetSelectionOwner.restype = ctypes.c_ulong
    xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    if not dpy:
        return False
    try:
        return xlib.XGetSelectionOwner(dpy, xlib.XInternAtom(dpy, b"_NET_SYSTEM_TRAY_S0", 0)) != 0
    finally:
        xlib.XCloseDisplay(dpy)


def start_trayer(env):
    with open(env.artifacts / "trayer.stderr", "wb") as err:
        env.popens.append(harness.spawn(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
             "--height", "32", "--SetDockType", "false"], env.process_env(), stderr=err))
    wait_until("the X11 tray", lambda: x11_tray_manager_present(env.session.display))


def tray_icon(env, p, win):
    return wait_until("the tray icon", lambda: [
        w for w in env.x.visible_windows(p.pid, min_side=8) if w.id != win.id and w.width < 100])[0]


class X11Tray(E2ETestCase):
    """No watcher, but a classic X11 tray (trayer): the icon goes there, with the same clicks."""

    def setUp(self):
        super().setUp()
        if not shutil.which("trayer"):
            self.skipTest("trayer is not installed (tools/install-deps.sh)")
        Watcher(self.env).stop()

    def close_into_the_tray_and_click_it_back(self, p, win, icon):
        x = self.env.x
        x.wm_close(win.id)
        p.wait_no_window()
        self.assertIn(x.wm_state(win.id), (None, "Withdrawn"), "hidden into the tray")
        x.click(icon.id, icon.width // 2, icon.height // 2)
        self.assertEqual(p.wait_window().id, win.id)

    def test_icon_in_the_x11_tray_shows_the_window_and_opens_the_menu(self):
        start_trayer(self.env)
        p = self.env.launch()
        win = p.wait_window()
        x = self.env.x
        icon = tray_icon(self.env, p, win)
        self.env.save_evidence("icon-in-tray")
        self.close_into_the_tray_and_click_it_back(p, win, icon)

        def menu_windows():
            return [w for w in x.visible_windows(p.pid, min_side=20)
                    if w.id not in (win.id, icon.id)]

        # A click that lands while the window that just came back is still being mapped can be
        # lost on a loaded machine (seen once on two cores): clicked again, as a user would, at
        # most three times.
        menu = []
        for attempt in range(3):
            x.click(icon.id, icon.width // 2, icon.height // 2, button=3)
            try:
                menu = wait_until("the menu", menu_windows, timeout=10)
                break
            except harness.WaitTimeout:
                if attempt == 2:
                    raise
        self.assertGreater(menu[0].height, 100, menu)
        self.env.save_evidence("menu")
        harness.run(["xdotool", "key", "Escape"], env=self.env.process_env())
        self.assertNotIn(NO_TRAY_LINE, p.stderr())
        assert_no_toolkit_complaints(self, p)

    def test_a_tray_that_starts_after_the_program_gets_the_icon_and_close_hides_into_it(self):
        p = self.env.launch()
        win = p.wait_window()
        wait_until("the no-tray line", lambda: NO_TRAY_LINE in p.stderr())
        start_trayer(self.env)
        icon = tray_icon(self.env, p, win)
        self.env.save_evidence("icon-in-late-tray")
        self.close_into_the_tray_and_click_it_back(p, win, icon)
        assert_no_toolkit_complaints(self, p)
