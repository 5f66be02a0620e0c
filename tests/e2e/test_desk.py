"""The window's keys, find, zoom kept per host, spell checking, the context menu, Quit asking
the page, and a dropped file, on the stand-in's desk page (tools/standin/desk.py)."""

import json
import subprocess
import time
from urllib.parse import parse_qs, urlsplit

from . import harness
from .harness import BAR_HEIGHT, E2ETestCase, holds_for, wait_until

desk = harness.standin.desk
PAGE_RGB = harness.standin.rgb(desk.PAGE_COLOUR)
HOST = harness.hosts.GLOBAL_WEB_HOST


class Desk(E2ETestCase):

    def open_desk(self, extra_env=None):
        self.service = self.env.start_standin("--start-desk")
        self.env.extra_env.update({"GTK_THEME": "Adwaita", **(extra_env or {})})
        self.program = self.env.launch()
        self.win = self.program.wait_window()
        wait_until("GET / at the stand-in", lambda: self.service.requests("/"))
        self.wait_colour(self.win, PAGE_RGB, "the desk page", share=0.3)
        self.wait_state("the page's first report", lambda s: True)
        # Focus in the page, outside the text field.
        self.click_box(desk.WORDS_BOX, dx=0.45)

    # -- helpers

    def centre(self, box, dx=0.5, dy=0.5):
        left, top, w, h = box
        page_h = self.win.height - BAR_HEIGHT
        return int((left + w * dx) * self.win.width), BAR_HEIGHT + int((top + h * dy) * page_h)

    def click_box(self, box, button=1, dx=0.5, dy=0.5):
        x, y = self.centre(box, dx, dy)
        self.env.x.click(self.win.id, x, y, button)

    def key(self, *keys):
        self.env.x._run(["xdotool", "key", "--delay", "60", *keys])

    def type(self, text):
        self.env.x._run(["xdotool", "type", "--delay", "40", text])

    def states(self):
        out = []
        for r in self.service.requests():
            parts = urlsplit(r["path"])
            if parts.path == desk.STATE_PATH:
                out.append({k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True)
                            .items()})
        return out

    def state(self):
        s = self.states()
        return s[-1] if s else None

    def wait_state(self, what, test, timeout=harness.WAIT):
        seen = {}

        def probe():
            self.program._check_alive()
            seen["state"] = self.state()
            return seen["state"] is not None and test(seen["state"])
        try:
            wait_until(what, probe, timeout)
        except harness.WaitTimeout:
            raise harness.WaitTimeout(f"{what}: last report {seen.get('state')}") from None
        return seen["state"]

    def page_loads(self):
        return len([r for r in self.service.requests() if urlsplit(r["path"]).path in
                    ("/", desk.PAGE_PATH)])

    # -- reload, back and forward

    def test_ctrl_r_and_f5_reload_and_a_page_that_takes_ctrl_r_keeps_it(self):
        self.open_desk()
        for keys in ("ctrl+r", "F5"):
            before = self.page_loads()
            self.key(keys)
            wait_until(f"{keys} to reload", lambda: self.page_loads() == before + 1)
            self.wait_state(f"the page after {keys}", lambda s: s["shown"] == "1")
        # The second visit handles Ctrl+R itself (preventDefault): it keeps the key.
        self.click_box(desk.LINK_BOX)
        self.wait_state("the second visit", lambda s: s["n"] == "2")
        self.click_box(desk.WORDS_BOX, dx=0.45)
        loads = self.page_loads()
        self.key("ctrl+r")
        wait_until("the page's own Ctrl+R", lambda: self.service.requests(desk.OWN_KEY_PATH))
        self.assertTrue(holds_for(lambda: self.page_loads() == loads, 1.5),
                        "Ctrl+R reloaded a page that took the key")

    def test_alt_arrows_and_the_mouse_side_buttons_go_back_and_forward(self):
        self.open_desk()
        self.click_box(desk.LINK_BOX)
        self.wait_state("the second visit", lambda s: s["n"] == "2")
        steps = [("key", "alt+Left", "1"), ("key", "alt+Right", "2"),
                 ("button", 8, "1"), ("button", 9, "2")]
        for kind, what, page in steps:
            if kind == "key":
                self.key(what)
            else:
                self.click_box(desk.WORDS_BOX, button=what, dx=0.45)
            self.wait_state(f"{what} to show visit {page}", lambda s: s["n"] == page)

    # -- zoom

    def test_zoom_keys_and_ctrl_wheel_zoom_and_the_level_is_kept_after_a_restart(self):
        self.open_desk()
        # WebKit's page zoom leaves devicePixelRatio at 1; the page's width in CSS pixels
        # shows it.
        width = int(self.wait_state("the page's width", lambda s: True)["w"])
        steps = [(["ctrl+plus"], 1.1), (["ctrl+plus"], 1.25), (["ctrl+minus"], 1.1),
                 (["ctrl+0"], 1.0), (["wheel-up"], 1.1), (["wheel-up"], 1.25)]
        for keys, level in steps:
            if keys == ["wheel-up"]:
                self.env.x._run(["xdotool", "keydown", "ctrl", "click", "4", "keyup", "ctrl"])
            else:
                self.key(*keys)
            self.wait_state(f"{keys} to zoom to {level}",
                            lambda s, level=level: abs(int(s["w"]) - width / level) <= 2)
        kept = json.loads(self.env.settings_path.read_text())
        self.assertEqual(kept["zoomLevels"], {HOST: 1.25})
        self.assertEqual(kept["opacity"], 1.0)

        self.program.tray().click("Quit", ends_program=True)
        self.assertEqual(self.program.wait_exit(), 0)
        self.program = self.env.launch()
        self.win = self.program.wait_window()
        before = len(self.states())
        self.wait_state("the page zoomed after the restart",
                        lambda s: len(self.states()) > before and
                        abs(int(s["w"]) - width / 1.25) <= 2)

    # -- find

    def test_ctrl_f_finds_counts_and_highlights_a_word_and_esc_closes_the_bar(self):
        self.open_desk()
        bar_area = (self.win.width // 2, BAR_HEIGHT, self.win.width // 2, 60)
        before = self.shot(self.win).crop(*bar_area).fraction(PAGE_RGB)
        self.key("ctrl+f")
        self.type(desk.FIND_WORD)
        wait_until("the find bar over the page",
                   lambda: self.shot(self.win).crop(*bar_area).fraction(PAGE_RGB) < before - 0.1)
        # Each Enter selects the next match; after the third it wraps round to the first.
        offsets = []
        for _ in range(4):
            self.key("Return")
            s = self.wait_state("a match selected",
                                lambda s: s["sel"].lower() == desk.FIND_WORD and
                                (not offsets or s["at"] != offsets[-1]))
            offsets.append(s["at"])
        self.assertEqual(len(set(offsets[:3])), 3, offsets)
        self.assertEqual(offsets[3], offsets[0], f"three matches, then round again: {offsets}")
        # Shift+Enter goes back through them.
        self.key("shift+Return")
        self.wait_state("the previous match", lambda s: s["sel"].lower() == desk.FIND_WORD and
                        s["at"] == offsets[2])
        # The other matches are highlighted in yellow.
        x, y = self.centre(desk.WORDS_BOX, 0, 0)
        words = (x, y, int(desk.WORDS_BOX[2] * self.win.width), 60)

        def highlighted():
            return self.shot(self.win).crop(*words).count((255, 255, 0), tolerance=12)
        self.assertGreater(highlighted(), 200)
        self.shot(self.win, "find")
        self.key("Escape")
        wait_until("the find bar gone",
                   lambda: self.shot(self.win).crop(*bar_area).fraction(PAGE_RGB) >= before - 0.01)
        self.assertEqual(highlighted(), 0, "highlights left after Esc")

    # -- fullscreen, print, close

    def test_f11_toggles_fullscreen(self):
        self.open_desk()
        self.key("F11")
        wait_until("fullscreen", lambda: "_NET_WM_STATE_FULLSCREEN" in
                   self.env.x.net_wm_state(self.win.id))
        self.key("F11")
        wait_until("fullscreen left", lambda: "_NET_WM_STATE_FULLSCREEN" not in
                   self.env.x.net_wm_state(self.win.id))

    def test_ctrl_p_opens_the_print_dialog(self):
        self.open_desk()
        self.key("ctrl+p")
        dialog = wait_until("the print dialog", lambda: [w for w in self.program.visible_windows()
                                                         if w.id != self.win.id])
        self.assertTrue(dialog)
        self.key("Escape")
        wait_until("the print dialog closed",
                   lambda: [w.id for w in self.program.visible_windows()] == [self.win.id])

    def test_ctrl_w_hides_to_the_tray(self):
        self.open_desk()
        self.key("ctrl+w")
        self.program.wait_no_window()
        self.assertTrue(holds_for(lambda: self.program.running(), 1.5))
        self.program.tray().click("Show Cinevo")
        self.program.wait_window()

    # -- Quit asks the page

    def test_quit_with_typed_text_asks_and_staying_keeps_the_program_and_the_text(self):
        self.open_desk()
        self.click_box(desk.TEXT_BOX)
        self.type("keep me")
        self.wait_state("the typed text", lambda s: s["text"] == "keep me")
        clean = self.shot(self.win, "before-quit")
        for ask in ("ctrl+q", "tray", "tray while hidden"):
            if ask == "ctrl+q":
                self.key("ctrl+q")
            else:
                if ask == "tray while hidden":
                    self.key("ctrl+w")
                    self.program.wait_no_window()
                self.program.tray().click("Quit")
                # The prompt brings the window up.
                self.win = self.program.wait_window()
            # The engine's prompt is drawn over the page.
            wait_until(f"the page's prompt after {ask}",
                       lambda: self.shot(self.win).fraction(PAGE_RGB) <
                       clean.fraction(PAGE_RGB) - 0.05)
            self.shot(self.win, f"prompt-{ask}")
            self.key("Escape")  # stay on the page
            wait_until("the prompt gone", lambda: self.shot(self.win).fraction(PAGE_RGB) >=
                       clean.fraction(PAGE_RGB) - 0.01)
            self.assertTrue(holds_for(self.program.running, 1.5), "Quit went on after staying")
            self.assertEqual(self.state()["text"], "keep me")
        # With nothing typed the page lets go, and Quit ends the program as ever.
        self.click_box(desk.TEXT_BOX)
        self.key("ctrl+a", "BackSpace")
        self.wait_state("the text cleared", lambda s: s["text"] == "")
        self.key("ctrl+q")
        self.assertEqual(self.program.wait_exit(), 0, self.program.stderr()[-2000:])

    def test_quit_ends_the_program_when_the_page_is_hung(self):
        self.open_desk()
        self.click_box(desk.TEXT_BOX)
        self.type("hang")
        self.wait_state("the page about to hang", lambda s: s["text"] == "hang")
        time.sleep(1)  # its endless script has started
        self.program.tray().click("Quit", ends_program=True)
        self.assertEqual(self.program.wait_exit(), 0, self.program.stderr()[-2000:])

    # -- spelling and the context menu

    def test_a_misspelt_word_is_underlined_and_the_menu_offers_a_suggestion(self):
        self.open_desk({"LANG": "en_US.UTF-8", "LANGUAGE": "en_US"})
        self.click_box(desk.TEXT_BOX)
        self.type("Ths ")
        self.wait_state("the typed text", lambda s: s["text"] == "Ths ")
        x, y = self.centre(desk.TEXT_BOX, 0, 0)
        # The red underline below the word, at the text field's top left.
        word = (x, y, 120, 60)

        def red():
            return self.shot(self.win).crop(*word).count_where(
                lambda ch, v: v > 0xc0 if ch == 0 else v < 0x60)
        wait_until("the misspelling underlined", lambda: red() > 5)
        self.shot(self.win, "underlined")
        # The first items of the word's menu are the engine's suggestions: choosing the first
        # replaces the word.
        self.env.x.click(self.win.id, x + 20, y + 22, 3)
        time.sleep(0.5)
        self.key("Down", "Return")
        s = self.wait_state("a suggestion chosen", lambda s: s["text"] not in ("Ths ", ""))
        self.assertNotIn("Ths", s["text"])


    def install_browser(self):
        """A default web browser for the test's user that records the URLs it is given."""
        opened = self.env.root / "opened.txt"
        apps = self.env.data / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec=/bin/sh -c 'echo \"$1\" >> {opened}' recorder %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        (self.env.config / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
            "x-scheme-handler/http=recorder.desktop\n")
        return opened

    def test_the_link_menu_opens_outside_links_in_the_browser_and_service_links_in_place(self):
        opened = self.install_browser()
        self.open_desk()
        # A link outside the service: its menu starts with "Open Link in Browser".
        self.click_box(desk.EXTERNAL_BOX, button=3)
        time.sleep(0.5)
        self.key("Down", "Return")
        wait_until("the browser given the link",
                   lambda: opened.exists() and opened.read_text().split() == [desk.EXTERNAL_URL])
        self.assertEqual(self.state()["n"], "1", "the page went elsewhere")
        self.assertFalse([r for r in self.service.requests() if r["host"] == harness.hosts.UNRELATED_HOST])
        # A link of the service: "Open Link", "Download Linked File", "Copy Link Address"; the
        # engine's "Open Link in New Window", which replaced the page, is gone. The third item
        # copies the address.
        self.click_box(desk.LINK_BOX, button=3)
        time.sleep(0.5)
        self.key("Down", "Down", "Down", "Return")
        self.click_box(desk.TEXT_BOX)
        self.key("ctrl+v")
        link = f"https://{HOST}{desk.PAGE_PATH}?n=2&own=1"
        self.wait_state("the copied address pasted", lambda s: s["text"] == link)
        self.assertEqual(self.state()["n"], "1")
        # Its first item opens it in place.
        self.key("ctrl+a", "BackSpace")
        self.click_box(desk.LINK_BOX, button=3)
        time.sleep(0.5)
        self.key("Down", "Return")
        self.wait_state("the link opened in place", lambda s: s["n"] == "2")
        self.assertEqual(opened.read_text().split(), [desk.EXTERNAL_URL])

    # -- a dropped file

    def drag_file(self, uri, box):
        """Drags `uri` from a window of its own (as from a file manager) onto `box` of the
        page, with the X server's pointer."""
        src_x, src_y = 1700, 900
        with open(self.env.artifacts / "drag-source.stderr", "ab") as err:
            src = harness.spawn([self.env.session.gi_python,
                                 str(harness.HERE / "drag_source.py"), str(src_x), str(src_y),
                                 uri], self.env.process_env(), stdout=subprocess.PIPE,
                                stderr=err)
        self.env.popens.append(src)
        self.assertEqual((harness.read_line(src.stdout, harness.WAIT) or "").strip(), "ready")
        time.sleep(0.5)
        info = self.env.x.info(self.win.id)
        tx, ty = self.centre(box)
        x = self.env.x
        x.move_pointer(src_x + 80, src_y + 80)
        x._run(["xdotool", "mousedown", "1"])
        try:
            for i in range(1, 21):
                time.sleep(0.05)
                x._run(["xdotool", "mousemove",
                        str(src_x + 80 + (info.x + tx - src_x - 80) * i // 20),
                        str(src_y + 80 + (info.y + ty - src_y - 80) * i // 20)])
            time.sleep(0.5)
        finally:
            x._run(["xdotool", "mouseup", "1"])
        # The source stays until the test ends: the page asks it for the file after the drop.

    def test_a_file_dropped_outside_a_drop_zone_leaves_the_page_and_a_drop_zone_gets_it(self):
        self.open_desk()
        dropped = self.env.home / "dropped.html"
        dropped.write_text("<body style='background:#ff00ff'>dropped</body>")
        uri = dropped.as_uri()
        # Onto the page's drop zone the file goes to the page.
        self.drag_file(uri, desk.DROP_BOX)
        # (WebKit gives a synthetic drag's file to the page as a list of URIs it keeps to
        # itself: the page sees the drop and its types, not the file.)
        wait_until("the page given the drop", lambda: [
            r for r in self.service.requests()
            if urlsplit(r["path"]).path == desk.DROPPED_PATH and "text/uri-list" in
            parse_qs(urlsplit(r["path"]).query).get("types", [""])[0].split(",")])
        self.assertTrue(self.state()["shown"] == "1")
        # Anywhere else the engine would open it in place of the page.
        self.drag_file(uri, desk.WORDS_BOX)
        self.assertTrue(holds_for(lambda: self.shot(self.win).fraction(PAGE_RGB) > 0.3, 2),
                        "the dropped file replaced the page")
        shows = len(self.states())
        self.assertTrue(self.state()["shown"] == "1" and self.program.running())
        # The page is alive: it still reports (its text field takes typing).
        self.click_box(desk.TEXT_BOX)
        self.type("alive")
        self.wait_state("the page still there", lambda s: s["text"] == "alive")
        self.assertGreater(len(self.states()), shows)
