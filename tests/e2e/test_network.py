"""Loading the hosted service: no network at start, the service coming up, Refresh."""

from . import harness
from .harness import E2ETestCase, holds_for, wait_until

HOME_RGB = harness.HOME_RGB
# Failed loads are retried after 2, 4, 8 and 16 s and then every 30 s: a service that comes
# up at any time is found within this bound.
RETRY_BOUND = 40


def start_page_requests(service):
    return [r for r in service.requests("/") if r["host"] == harness.hosts.GLOBAL_WEB_HOST]


class Network(E2ETestCase):

    def assert_from_program(self, request):
        self.assertEqual(request["user_agent"], harness.USER_AGENT)

    def test_without_network_the_loading_page_stays(self):
        p = self.env.launch()
        win = p.wait_window()
        self.wait_colour(win, harness.LOADING_RGB, "the loading page", share=0.97)

        # The start page cannot be reached: the loading page stays, with no error page.
        def still_loading():
            self.assert_loading_page(self.shot(win))
            return True
        self.assertTrue(holds_for(still_loading, 6, interval=1.0))
        self.shot(win, "without-network")
        self.assertTrue(p.running())

    def test_service_coming_up_later_is_loaded_by_the_retries(self):
        p = self.env.launch()
        win = p.wait_window()
        # Past the first failed attempts, so that the load comes from a retry.
        self.assertTrue(holds_for(p.running, 5))

        service = self.env.start_standin()
        requests = wait_until("the program's GET / at the stand-in",
                              lambda: start_page_requests(service), RETRY_BOUND, interval=0.5)
        self.assert_from_program(requests[0])
        self.wait_colour(win, HOME_RGB, "the service's page", share=0.4)

    def test_tray_refresh_loads_the_start_page_again(self):
        p, win, service = self.open_service_page()
        first = start_page_requests(service)
        self.assert_from_program(first[0])
        before = len(first)

        p.tray().click("Refresh")
        requests = wait_until("a second GET / after Refresh",
                              lambda: start_page_requests(service)[before:])
        self.assert_from_program(requests[0])
        self.wait_colour(win, HOME_RGB, "the service's page after Refresh", share=0.4)
