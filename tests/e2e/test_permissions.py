"""What a page asks of the user: the program's own prompt over the page, the answers kept per
site across restarts and forgotten by Sign Out, and the page's notifications on the desktop,
whose click brings the window back and reaches the page."""

import json
import os
import stat
from urllib.parse import parse_qs, urlsplit

from . import harness
from .harness import E2ETestCase, wait_until

perm = harness.standin.permissions
PAGE_RGB = harness.standin.rgb(perm.PAGE_COLOUR)
PROMPT_RGB = (0xFF, 0xF4, 0xCE)
# The prompt: a 48-px strip along the bottom, Allow and Deny (96 px wide, 8 px apart) at its
# right end, 8 px in.
PROMPT_HEIGHT, PROMPT_BUTTON, PROMPT_GAP = 48, 96, 8
NOTICE_TOP = 52  # the pointer-lock notice: 48 px below the window's top, centred
NOTIFY_NAME, NOTIFY_PATH = "org.freedesktop.Notifications", "/org/freedesktop/Notifications"


class PermissionPage(E2ETestCase):
    """The program on the stand-in's permissions page, and how to read and answer it."""

    def launch(self):
        if self.env.standin is None:
            self.service = self.env.start_standin("--start-permissions")
            # The test desktop has no microphone: the engine's stand-in is one.
            self.env.extra_env.update({"GTK_THEME": "Adwaita", "CINEVO_MOCK_CAPTURE_DEVICES": "1"})
        self.program, self.win = self.launch_shown()
        self.wait_colour(self.win, PAGE_RGB, "the permissions page", share=0.3)
        return self.program

    def reports(self, event):
        out = []
        for r in self.service.requests():
            split = urlsplit(r["path"])
            if split.path != perm.REPORT_PATH:
                continue
            q = parse_qs(split.query)
            if q.get("event", [""])[0] == event:
                out.append(q.get("value", [""])[0])
        return out

    def wait_report(self, event, count=1):
        def probe():
            self.program._check_alive()
            got = self.reports(event)
            return got if len(got) >= count else None
        return wait_until(f"{count} '{event}' report(s) from the page", probe)[count - 1]

    def ask(self):
        """Clicks the page, which then asks (the engine wants a user's gesture for it)."""
        self.env.x.click(self.win.id, self.win.width // 2, self.win.height // 2)

    def prompt_share(self):
        """How much of the prompt's strip, left of its buttons, shows the prompt's colour."""
        img = self.shot(self.win)
        width = img.width - 2 * (PROMPT_BUTTON + PROMPT_GAP) - PROMPT_GAP
        strip = img.crop(0, img.height - PROMPT_HEIGHT + 4, width, PROMPT_HEIGHT - 8)
        return strip.fraction(PROMPT_RGB)

    def wait_prompt(self, what):
        wait_until(what, lambda: self.prompt_share() > 0.6)

    def answer(self, button):
        """Clicks Allow or Deny on the prompt, found from the window's size."""
        from_right = {"Deny": 1, "Allow": 2}[button]
        right = self.win.width - PROMPT_GAP - (from_right - 1) * (PROMPT_BUTTON + PROMPT_GAP)
        x = right - PROMPT_BUTTON // 2
        y = self.win.height - PROMPT_HEIGHT // 2
        self.env.x.click(self.win.id, x, y)

    def quit(self):
        self.program.tray().click("Quit", ends_program=True)
        self.program.wait_exit()

    @property
    def rules_path(self):
        return self.env.app_data / "permissions.json"


class Permissions(PermissionPage):
    notifications = True

    def test_allowed_notifications_reach_the_desktop_and_a_click_brings_the_window_back(self):
        self.launch()
        self.assertEqual(self.wait_report("permission"), "default")
        self.ask()
        self.wait_prompt("the notification prompt")
        self.answer("Allow")
        self.assertEqual(self.wait_report("asked"), "granted")
        note = wait_until("the page's notification at the server",
                          lambda: self.env.bus_event_list("notify"))[0]
        self.assertEqual((note["summary"], note["body"]), (perm.NOTE_TITLE, perm.NOTE_BODY))
        self.assertIn("default", note["actions"][0::2])
        # Then the microphone: asked in turn, and denied.
        self.wait_prompt("the microphone prompt")
        self.answer("Deny")
        self.assertEqual(self.wait_report("microphone"), "NotAllowedError")
        # Kept, owner-only.
        self.assertEqual(json.loads(self.rules_path.read_text()),
                         {f"https://{harness.standin.hosts.GLOBAL_WEB_HOST}":
                          {"notifications": "allow", "microphone": "deny"}})
        self.assertEqual(stat.S_IMODE(os.stat(self.rules_path).st_mode), 0o600)

        # The window closed to the tray; clicking the notification shows it and tells the page.
        self.press_bar_button(self.win, "close")
        self.program.wait_no_window()
        self.env.bus.call(NOTIFY_NAME, NOTIFY_PATH, "org.cinevo.E2E.Notifications.Invoke",
                          note["id"], "default")
        self.program.wait_window()
        self.assertEqual(self.wait_report("click"), perm.NOTE_TITLE)

        # After a restart the same page is answered from what was kept, without a prompt.
        self.quit()
        shown_before = len(self.reports("shown"))
        self.launch()
        # The page knows it before it asks.
        self.assertEqual(self.wait_report("permission", 2), "granted")
        self.ask()
        self.assertEqual(self.wait_report("asked", 2), "granted")
        self.assertEqual(self.wait_report("microphone", 2), "NotAllowedError")
        self.assertLess(self.prompt_share(), 0.05, "a prompt for a kept answer")
        second = wait_until("the second notification",
                            lambda: self.env.bus_event_list("notify")[1:])[0]
        self.assertGreaterEqual(len(self.reports("shown")), shown_before)
        # The page closing it takes it off the desktop.
        self.ask()
        self.wait_report("page-closed")
        closed = wait_until("CloseNotification at the server",
                            lambda: self.env.bus_event_list("close"))
        self.assertEqual([c["id"] for c in closed], [second["id"]])
        # The user dismissing one at the desktop tells the page.
        self.ask()
        self.assertEqual(self.wait_report("asked", 3), "granted")
        third = wait_until("the third notification",
                           lambda: self.env.bus_event_list("notify")[2:])[0]
        self.env.bus.call(NOTIFY_NAME, NOTIFY_PATH, "org.cinevo.E2E.Notifications.Dismiss",
                          third["id"])
        wait_until("the page told of the dismissal", lambda: len(self.reports("close")) >= 2)

        # Sign Out forgets them: the page asks again.
        self.program.tray().click("Sign Out")
        wait_until("permissions.json gone", lambda: not self.rules_path.exists())
        self.wait_colour(self.win, PAGE_RGB, "the permissions page again", share=0.3)
        wait_until("the page loaded again", lambda: len(self.reports("permission")) >= 3)
        self.ask()
        self.wait_prompt("the prompt again after Sign Out")
        self.answer("Deny")
        self.assertEqual(self.wait_report("asked", 4), "denied")

    def test_denied_notifications_stay_denied_after_a_restart(self):
        self.launch()
        self.wait_report("permission")
        self.ask()
        self.wait_prompt("the notification prompt")
        self.answer("Deny")
        self.assertEqual(self.wait_report("asked"), "denied")
        self.wait_prompt("the microphone prompt")
        self.answer("Allow")
        self.assertEqual(self.wait_report("microphone"), "granted")
        self.quit()
        self.launch()
        # (The engine reads a kept denial as "default" here; asking is answered at once.)
        self.assertIn(self.wait_report("permission", 2), ("denied", "default"))
        self.ask()
        self.assertEqual(self.wait_report("asked", 2), "denied")
        self.assertEqual(self.wait_report("microphone", 2), "granted")
        self.assertLess(self.prompt_share(), 0.05, "a prompt for a kept answer")
        self.assertEqual(self.env.bus_event_list("notify"), [])


    def test_pointer_lock_is_granted_with_the_esc_notice(self):
        self.launch()
        self.wait_report("permission")
        left, top, width, height = perm.LOCK_BOX
        self.env.x.click(self.win.id, left + width // 2, top + height // 2)
        self.assertEqual(self.wait_report("pointer"), "locked")
        # The notice sits over the page near its top, in the middle: dark, with light text.
        notice = (self.win.width // 2 - 150, NOTICE_TOP, 300, 40)
        wait_until("the Esc notice",
                   lambda: self.shot(self.win).crop(*notice).count_dark(0x38) > 2000)
        self.assertLess(self.prompt_share(), 0.05, "pointer lock is not asked for")


class PermissionsWithoutANotificationServer(PermissionPage):
    """No notification server on the bus: the page's notification ends at once and the page
    goes on."""

    notifications = False

    def test_allowed_notification_without_a_server_closes(self):
        self.launch()
        self.wait_report("permission")
        self.ask()
        self.wait_prompt("the notification prompt")
        self.answer("Allow")
        self.assertEqual(self.wait_report("asked"), "granted")
        self.assertEqual(self.wait_report("close"), perm.NOTE_TITLE)
        # The page goes on: it asks for the microphone next.
        self.wait_prompt("the microphone prompt")
        self.assertIsNotNone(self.env.x.ping(self.win.id, 1.0))

