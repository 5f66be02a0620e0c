"""The window bar on a hosted page: its look, its four buttons and dragging its filler."""

import time

from . import harness
from .harness import (BAR_BUTTONS, BAR_HEIGHT, BUTTON_WIDTH, DEEP_RGB, HOME_RGB, TOOLBAR_RGB,
                      E2ETestCase, holds_for, wait_until)

MAXIMISED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


class BarLook(E2ETestCase):
    """The bar follows the colour scheme that GTK's theme gives the web engine."""

    SCHEMES = {
        "light": ({"GTK_THEME": "Adwaita"}, harness.BAR_LIGHT_RGB),
        "dark": ({"GTK_THEME": "Adwaita:dark"}, harness.BAR_DARK_RGB),
    }

    def check_look(self, scheme):
        extra_env, bar_rgb = self.SCHEMES[scheme]
        _p, win, _service = self.open_service_page(extra_env)
        img = self.shot(win, f"bar-{scheme}")
        w = img.width
        # The last row of the bar is its 1-px border line.
        filler = img.crop(0, 0, w - 4 * BUTTON_WIDTH, BAR_HEIGHT - 1)
        self.assertGreater(filler.fraction(bar_rgb), 0.99,
                           f"bar filler is not {bar_rgb} (corner pixel {img.pixel(2, 2)})")
        below = img.crop(0, BAR_HEIGHT + 1, w, 40)
        self.assertGreater(below.fraction(HOME_RGB), 0.99,
                           f"the page does not start below the bar (pixel {img.pixel(2, 30)})")
        for i, name in enumerate(BAR_BUTTONS):
            cell = img.crop(w - BUTTON_WIDTH * (4 - i), 0, BUTTON_WIDTH, BAR_HEIGHT - 1)
            self.assertGreater(cell.fraction(bar_rgb), 0.6, f"{name} button background")
            self.assertGreater(cell.width * cell.height - cell.count(bar_rgb, 12), 5,
                               f"no icon drawn on the {name} button")
        self.assertEqual(img.count(TOOLBAR_RGB, 8), 0, "the service's own toolbar is visible")

    def test_light_scheme(self):
        self.check_look("light")

    def test_dark_scheme(self):
        self.check_look("dark")


class BarButtons(E2ETestCase):

    def test_maximize_toggles_between_maximised_and_restored(self):
        _p, win, _service = self.open_service_page()
        x = self.env.x

        self.press_bar_button(win, "maximize")
        wait_until("the window to be maximised", lambda: MAXIMISED <= x.net_wm_state(win.id))
        screen_w, _ = x.screen_size()
        big = wait_until("the maximised size",
                         lambda: (i := x.info(win.id)).width == screen_w and i)

        self.press_bar_button(big, "maximize")  # the button has moved with the right edge
        wait_until("the window to be restored", lambda: not MAXIMISED & x.net_wm_state(win.id))
        wait_until("the restored size", lambda: (i := x.info(win.id)).width == harness.WIDTH
                   and i.height == harness.HEIGHT)

    def test_minimize_iconifies_and_show_restores(self):
        p, win, _service = self.open_service_page()
        x = self.env.x
        self.press_bar_button(win, "minimize")
        wait_until("WM_STATE Iconic", lambda: x.wm_state(win.id) == "Iconic")
        self.assertIn("_NET_WM_STATE_HIDDEN", x.net_wm_state(win.id))
        self.assertEqual(p.visible_windows(), [])

        p.tray().click("Show Cinevo")
        wait_until("WM_STATE Normal", lambda: x.wm_state(win.id) == "Normal")
        p.wait_window()

    def test_close_hides_the_window_and_keeps_process_and_tray(self):
        p, win, service = self.open_service_page()
        loads = len(service.requests("/"))
        self.press_bar_button(win, "close")
        p.wait_no_window()
        self.assertTrue(holds_for(lambda: not p.visible_windows() and p.running(), 2))
        self.assertTrue(p.tray().registered())

        p.tray().click("Show Cinevo")
        shown = p.wait_window()
        self.wait_colour(shown, HOME_RGB, "the same page again", share=0.4)
        self.assertEqual(len(service.requests("/")), loads,
                         "showing the window again reloaded the page")

    def test_refresh_on_a_deep_page_loads_the_start_page(self):
        _p, win, service = self.open_service_page()
        standin = harness.standin
        self.env.x.click(win.id, win.width // 2, win.height // 2)  # the stand-in's deep link
        wait_until("GET /deep/page", lambda: service.requests(standin.DEEP_PATH))
        self.wait_colour(win, DEEP_RGB, "the deep page", share=0.4)
        homes = len(service.requests("/"))

        self.press_bar_button(win, "refresh")
        wait_until("GET / after the deep page", lambda: len(service.requests("/")) > homes)
        self.wait_colour(win, HOME_RGB, "the start page again", share=0.4)
        self.assertEqual([r["path"] for r in service.requests()][-2:],
                         [standin.DEEP_PATH, "/"],
                         "refresh did not load the start page after the deep page")


class BarDrag(E2ETestCase):

    def test_dragging_the_filler_moves_the_window(self):
        _p, win, _service = self.open_service_page()
        x = self.env.x
        start = x.info(win.id)
        # Towards the middle of the screen, so that no screen edge resists the move.
        dx = -120 if start.x >= 200 else 120
        dy = -90 if start.y >= 200 else 90
        x.drag(win.id, 300, BAR_HEIGHT // 2, dx, dy)

        def settled():
            a = x.info(win.id)
            time.sleep(0.3)
            b = x.info(win.id)
            return (a.x, a.y) == (b.x, b.y) and (b.x, b.y) != (start.x, start.y) and b
        end = wait_until("the window to move and settle", settled)
        self.assertLessEqual(abs((end.x - start.x) - dx), 25, f"{start} -> {end}")
        self.assertLessEqual(abs((end.y - start.y) - dy), 25, f"{start} -> {end}")
        self.assertEqual((end.width, end.height), (start.width, start.height))
        self.assertFalse(x.net_wm_state(win.id) & MAXIMISED)
