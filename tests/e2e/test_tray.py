"""The tray item's menu over D-Bus, and the Start Minimised toggle."""

import shlex

from . import harness
from .harness import E2ETestCase, holds_for, wait_until

# On the service's page: its regional host is remembered beside the window settings.
HOST = b',\n  "quillHost": "www.haldencloud.example"\n}'
SETTINGS_ON = (b'{\n  "opacity": 1.0,\n  "alwaysOnTop": false,\n  "startMinimised": true' + HOST)
SETTINGS_OFF = harness.FIRST_SETTINGS[:-2] + HOST


def desktop_entry(path):
    """The [Desktop Entry] group as a dict."""
    out, group = {}, None
    for line in path.read_text().splitlines():
        if line.startswith("["):
            group = line.strip()
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


class Tray(E2ETestCase):

    def test_menu_lists_the_items_in_order(self):
        p, _win = self.launch_shown()
        entries = p.tray().visible_entries()
        labels = [None if e.type == "separator" else e.label for e in entries]
        self.assertEqual(labels, harness.MENU_LABELS, entries)

        by_label = {e.label: e for e in entries if e.type != "separator"}
        self.assertFalse(by_label["Version " + harness.VERSION].enabled, "version is enabled")
        for label, e in by_label.items():
            if not label.startswith("Version"):
                self.assertTrue(e.enabled, f"{label} is disabled")
        check = by_label["Start Minimised"]
        self.assertEqual((check.toggle_type, check.toggle_state), ("checkmark", 0))
        for label, e in by_label.items():
            if label != "Start Minimised":
                self.assertEqual(e.toggle_type, "", f"{label} is a toggle")

    def test_start_minimised_writes_settings_and_launch_at_log_on(self):
        # On the service's page, so that the bar's close button can hide the window.
        p, win, _service = self.open_service_page()
        tray = p.tray()

        tray.click("Start Minimised")
        wait_until("settings.json with startMinimised true",
                   lambda: self.env.settings_path.read_bytes() == SETTINGS_ON)
        wait_until("the autostart entry", self.env.autostart_path.exists)
        entry = desktop_entry(self.env.autostart_path)
        self.assertEqual(entry.get("Type"), "Application", entry)
        self.assertEqual(shlex.split(entry.get("Exec", "")), [self.env.session.binary],
                         "the autostart entry must run the program with no arguments")
        wait_until("the check mark", lambda: tray.entry("Start Minimised").toggle_state == 1)
        # Turning it on leaves the window as it was.
        self.assertTrue(holds_for(lambda: len(p.visible_windows()) == 1, 1))

        self.press_bar_button(win, "close")
        p.wait_no_window()
        tray.click("Start Minimised")
        wait_until("settings.json with startMinimised false",
                   lambda: self.env.settings_path.read_bytes() == SETTINGS_OFF)
        wait_until("the autostart entry to go", lambda: not self.env.autostart_path.exists())
        p.wait_window()  # turning it off shows the window
        wait_until("the check mark to clear",
                   lambda: tray.entry("Start Minimised").toggle_state == 0)
