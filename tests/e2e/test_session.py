"""Sign-in that survives restarts, against the stand-in service: cookies.json after a sign-in,
the restore at the next start, the service's own sign-out page, tray Sign Out, the regional
web host, and the landing correction."""

import ctypes
import ctypes.util
import json
import os
import re
import select
import signal
import stat
import struct
import threading
import time
import unittest
from email.utils import parsedate_to_datetime

from . import harness
from .harness import E2ETestCase, close, log, read_jsonl, wait_until

standin = harness.standin
hosts = harness.hosts

KEYS = ["url", "name", "value", "domain", "path", "secure", "httpOnly", "expirationDate",
        "sameSite"]
SESSION_LIFETIME = 15552000  # what a session cookie is kept for: 180 days
SESSION, WEBAUTH, PREFS = standin.SESSION_COOKIE, standin.WEBAUTH_COOKIE, standin.PREFS_COOKIE
SIGN_IN_NAMES = {SESSION, WEBAUTH}
SERVICE_NAMES = SIGN_IN_NAMES | {PREFS}
GLOBAL, CHINA = hosts.GLOBAL_WEB_HOST, hosts.CHINA_WEB_HOST
APPLIED = re.compile(r"^\[cookies\] applied (\d+) cookies from disk$", re.M)
RESTORED = "[cookies] restored persisted Halden cookies"
NOTHING_RESTORED = "[cookies] no persisted cookies"

HOME_RGB = standin.rgb(standin.HOME_COLOUR)
DEEP_RGB = standin.rgb(standin.DEEP_COLOUR)
FILES_RGB = standin.rgb(standin.FILES_COLOUR)
SIGN_IN_PAGE_RGB = standin.rgb(standin.SIGN_IN_PAGE_COLOUR)
SIGNED_OUT_RGB = standin.rgb(standin.SIGNED_OUT_COLOUR)
OTHER_RGB = standin.rgb(standin.OTHER_COLOUR)
FILES_SHARE = 0.2  # the file list covers much of its page

# The program built with its start URL below the root (tests/e2e/CMakeLists.txt).
DEEP_HOME_BIN = os.environ.get("CINEVO_E2E_DEEP_HOME_BIN")


def sent_cookies(request):
    """The Cookie header of a logged request as a dict."""
    out = {}
    for part in (request.get("cookie") or "").split(";"):
        name, sep, value = part.strip().partition("=")
        if sep:
            out[name] = value
    return out


def expires_epoch(cookie):
    return int(parsedate_to_datetime(cookie["expires"]).timestamp())


class SettingsWatch:
    """Keeps every content that settings.json is written with while it watches (inotify: the
    file is read as soon as its writer has closed it or renamed it into place)."""

    IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80
    LIFETIME = 120.0

    def __init__(self, path):
        self.path = path
        self.contents = []
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, str(path.parent).encode(),
                                  self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        end = time.monotonic() + self.LIFETIME
        while not self._stop.is_set() and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            pos = 0
            while pos + 16 <= len(data):
                _wd, _mask, _cookie, length = struct.unpack_from("iIII", data, pos)
                name = data[pos + 16:pos + 16 + length].split(b"\0", 1)[0].decode()
                pos += 16 + length
                if name == self.path.name:
                    try:
                        self.contents.append(self.path.read_text())
                    except OSError:
                        pass

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        os.close(self.fd)


UNAVAILABLE_RGB = (0x0A, 0x66, 0xC2)  # the Reload button of the program's unavailable page
CONTENT_ENDED = "the page's content process ended"


def engine_processes(pid, name):
    """Pids of the processes under `pid` whose command name starts with `name` (the kernel
    keeps 15 characters of it)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat_line = f.read()
        except OSError:
            continue
        comm = stat_line[stat_line.index("(") + 1:stat_line.rindex(")")]
        ppid = int(stat_line[stat_line.rindex(")") + 2:].split()[1])
        parents[int(entry)] = (ppid, comm)
    found = []
    for candidate, (_ppid, comm) in parents.items():
        if not comm.startswith(name[:15]):
            continue
        up, hops = candidate, 0
        while up in parents and up != pid and hops < 64:  # bounded walk up the tree
            up, hops = parents[up][0], hops + 1
        if up == pid:
            found.append(candidate)
    return sorted(found)


class SessionCase(E2ETestCase):

    # -- the stand-in's request log

    def log_entries(self):
        return read_jsonl(self.env.standin.log_path)

    def requests(self, method=None, path=None, host=None, since=0):
        """Logged requests from entry `since` on; `host` may be one name or a collection."""
        names = {host} if isinstance(host, str) else host
        return [r for r in self.log_entries()[since:]
                if (method is None or r["method"] == method)
                and (path is None or r["path"] == path)
                and (names is None or r["host"] in names)]

    def first_service_request(self, since):
        return wait_until("a request to the service",
                          lambda: self.requests(host=hosts.SERVICE_HOSTS, since=since), 40)[0]

    # -- the program's files

    @property
    def cookie_path(self):
        return self.env.app_data / "cookies.json"

    def cookie_text(self):
        try:
            return self.cookie_path.read_text()
        except FileNotFoundError:
            return None

    def wait_signed_in_on_disk(self):
        def probe():
            try:
                stored = json.loads(self.cookie_path.read_text())
            except (OSError, ValueError):
                return None
            names = {c.get("name") for c in stored if isinstance(c, dict)}
            return stored if SIGN_IN_NAMES <= names else None
        return wait_until("cookies.json with both sign-in cookies", probe)

    def setting(self, key):
        try:
            return json.loads(self.env.settings_path.read_text()).get(key)
        except (OSError, ValueError):
            return None

    # -- the window

    def click(self, win, target):
        self.env.x.click(win.id, *standin.target_centre(target, win.width, win.height))

    def sign_in(self, win, from_start_page=True):
        """Signs in through the stand-in's form; returns the cookies the service set (parsed
        Set-Cookie headers by name) and the moment it set them."""
        if from_start_page:
            self.click(win, "sign-in")
        self.wait_colour(win, SIGN_IN_PAGE_RGB, "the sign-in form", share=0.4)
        self.click(win, "submit")
        post = wait_until("the sign-in at the stand-in",
                          lambda: self.requests("POST", standin.SIGN_IN_PATH))[-1]
        self.wait_colour(win, FILES_RGB, "the signed-in file list", share=FILES_SHARE)
        issued = {c["name"]: c for c in map(standin.parse_set_cookie, post["set_cookie"])}
        self.assertEqual(set(issued), SERVICE_NAMES)
        return issued, post["time"]

    def quit(self, program):
        program.tray().click("Quit", ends_program=True)
        self.assertEqual(program.wait_exit(), 0, program.stderr()[-3000:])

    def assert_no_cookie_values_in_output(self, values):
        for program in self.env.programs:
            out = program.stdout_path.read_text(errors="replace") + program.stderr()
            for value in values:
                self.assertNotIn(value, out, f"a cookie value in the output of {program.name}")


class SignIn(SessionCase):

    def test_sign_in_is_saved_with_the_tracked_cookies_only_in_the_written_form(self):
        _p, win, _service = self.open_service_page()
        # The unrelated site first, so that the engine holds its cookie when the sign-in is
        # captured.
        self.click(win, "partner")
        self.wait_colour(win, OTHER_RGB, "the unrelated site", share=0.4)
        self.click(win, "back")
        self.wait_colour(win, HOME_RGB, "the start page again", share=0.4)

        issued, signed_in_at = self.sign_in(win)
        stored = self.wait_signed_in_on_disk()
        now = time.time()
        widget = wait_until("the unrelated site's frame on the file list", lambda: [
            r for r in self.requests("GET", standin.WIDGET_PATH, hosts.UNRELATED_HOST)
            if r["time"] >= signed_in_at])[0]
        self.assertIn(standin.UNRELATED_COOKIE, sent_cookies(widget),
                      "the engine does not hold the unrelated site's cookie")

        text = self.cookie_path.read_text()
        self.assertEqual(text, json.dumps(stored, indent=2), "not the written form")
        for cookie in stored:
            self.assertEqual(list(cookie), KEYS)
        self.assertEqual(stat.S_IMODE(self.cookie_path.stat().st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(self.env.app_data.stat().st_mode), 0o700)

        by_name = {c["name"]: c for c in stored}
        self.assertEqual(len(by_name), len(stored), f"a cookie twice: {text}")
        self.assertEqual(set(by_name), SERVICE_NAMES, "not the tracked cookies alone")
        apex = "." + hosts.SERVICE_DOMAINS[0]
        expected = {  # name -> domain, HTTP-only, same-site
            SESSION: (apex, True, "lax"),
            WEBAUTH: (apex, False, "no_restriction"),
            PREFS: (GLOBAL, False, "strict"),  # host-only on a subdomain: no leading dot
        }
        for name, (domain, http_only, same_site) in expected.items():
            c = by_name[name]
            self.assertEqual(
                (c["url"], c["value"], c["domain"], c["path"], c["secure"], c["httpOnly"],
                 c["sameSite"]),
                ("https://" + domain.lstrip(".") + "/", issued[name]["value"], domain, "/", True,
                 http_only, same_site), name)
        # The session cookie is kept for 180 days from its capture, which came after the sign-in.
        expiry = by_name[SESSION]["expirationDate"]
        self.assertGreaterEqual(expiry, int(signed_in_at) + SESSION_LIFETIME)
        self.assertLessEqual(expiry, int(now) + SESSION_LIFETIME + 1)
        for name in (WEBAUTH, PREFS):
            self.assertEqual(by_name[name]["expirationDate"], expires_epoch(issued[name]), name)

        values = [c["value"] for c in issued.values()]
        values.append(sent_cookies(widget)[standin.UNRELATED_COOKIE])
        self.assert_no_cookie_values_in_output(values)

    def test_restart_restores_the_sign_in_before_the_service_is_loaded(self):
        first, win, _service = self.open_service_page()
        issued, _ = self.sign_in(win)
        stored = self.wait_signed_in_on_disk()
        self.quit(first)

        since = len(self.log_entries())
        second = self.env.launch()
        win = second.wait_window()
        request = self.first_service_request(since)
        self.assertEqual((request["method"], request["host"], request["path"]),
                         ("GET", GLOBAL, "/"))
        sent = sent_cookies(request)
        # The session cookie comes back only through the restore: the engine keeps no session
        # cookie from one run to the next.
        for name in SIGN_IN_NAMES:
            self.assertEqual(sent.get(name), issued[name]["value"], f"{name} in {sorted(sent)}")
        self.wait_colour(win, FILES_RGB, "the file list, still signed in", share=FILES_SHARE)
        self.assertEqual(len(self.requests("POST", standin.SIGN_IN_PATH)), 1,
                         "signed in a second time")

        err = wait_until("the restore lines", lambda: RESTORED in second.stderr()
                         and second.stderr())
        applied = APPLIED.search(err)
        self.assertIsNotNone(applied, err)
        self.assertEqual(int(applied.group(1)), len(stored))
        self.assertIn(RESTORED + "\n", err)
        self.assertLess(err.index(applied.group(0)), err.index(RESTORED))
        self.assertNotIn(NOTHING_RESTORED, err)
        self.assert_no_cookie_values_in_output([c["value"] for c in issued.values()])


class ContentProcess(SessionCase):
    """The web engine's content process killed, as the OOM killer or a crash would."""

    def kill_content(self, program):
        """Kills every content process of the program; returns the stand-in's log length."""
        pids = wait_until("the engine's content process",
                          lambda: engine_processes(program.pid, "WebKitWebProcess"))
        since = len(self.log_entries())
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return since

    def wait_home_again(self, since, what):
        return wait_until(what, lambda: self.requests("GET", "/", GLOBAL, since))

    def test_a_killed_content_process_brings_the_page_back_and_the_sign_in_is_saved(self):
        p, win, _service = self.open_service_page()
        since = self.kill_content(p)
        self.wait_home_again(since, "the start page loaded again by itself")
        self.wait_colour(win, HOME_RGB, "the start page", share=0.4)
        wait_until("the line about it", lambda: CONTENT_ENDED in p.stderr())
        # The page answers again, and what it does is saved.
        issued, _ = self.sign_in(win)
        stored = self.wait_signed_in_on_disk()
        self.assertEqual({c["name"]: c["value"] for c in stored}[SESSION],
                         issued[SESSION]["value"])
        # Killed while signed in: the page comes back still signed in.
        self.kill_content(p)
        self.wait_colour(win, FILES_RGB, "the file list back by itself", share=FILES_SHARE)
        self.assertTrue(p.running())

    def test_killed_four_times_in_a_row_the_window_says_so_and_reload_brings_it_back(self):
        p, win, _service = self.open_service_page()
        for attempt in range(3):
            since = self.kill_content(p)
            self.wait_home_again(since, f"the start page loaded again ({attempt + 1})")
            self.wait_colour(win, HOME_RGB, "the start page", share=0.4)
        self.kill_content(p)
        self.wait_colour(win, UNAVAILABLE_RGB, "the page that says it could not be shown",
                         share=0.004)
        img = self.shot(win, "unavailable")
        x = win.width // 2
        rows = [y for y in range(img.height) if close(img.pixel(x, y), UNAVAILABLE_RGB, 8)]
        self.assertTrue(rows, "no Reload button in the middle of the window")
        since = len(self.log_entries())
        self.env.x.click(win.id, x, (rows[0] + rows[-1]) // 2)
        self.wait_home_again(since, "the start page after Reload")
        self.wait_colour(win, HOME_RGB, "the start page", share=0.4)


    def test_cross_site_pages_load_in_the_content_process_that_showed_the_loading_page(self):
        # A fresh content process for each cross-site page (the engine's process swap) would
        # add its whole start-up to the wait for the service's page after the loading page.
        p, win, _service = self.open_service_page()
        first = engine_processes(p.pid, "WebKitWebProcess")
        self.assertEqual(len(first), 1, f"content processes after the loading page and the "
                         f"service's page: {first}")
        self.click(win, "region")
        wait_until("the China web host's start page", lambda: self.requests("GET", "/", CHINA))
        self.wait_colour(win, HOME_RGB, "the China start page", share=0.4)
        self.assertEqual(engine_processes(p.pid, "WebKitWebProcess"), first)


class NetworkProcess(SessionCase):
    """The engine's network process killed: the engine starts another, with none of the cookies
    the first held in memory, the session cookie among them."""

    def test_a_killed_network_process_leaves_the_user_signed_in(self):
        p, win, _service = self.open_service_page()
        issued, _ = self.sign_in(win)
        self.wait_signed_in_on_disk()
        killed = wait_until("the engine's network process",
                            lambda: engine_processes(p.pid, "WebKitNetworkProcess"))
        since = len(self.log_entries())
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        # The page is loaded again by itself, with the sign-in back in the engine.
        request = wait_until("the page loaded again", lambda: self.requests(
            "GET", host=hosts.SERVICE_HOSTS, since=since))[0]
        sent = sent_cookies(request)
        for name in SIGN_IN_NAMES:
            self.assertEqual(sent.get(name), issued[name]["value"], f"{name} in {sorted(sent)}")
        self.wait_colour(win, FILES_RGB, "the file list, still signed in", share=FILES_SHARE)
        err = p.stderr()
        self.assertIn("web engine: its network process ended", err)
        self.assertIn("[cookies] restored persisted Halden cookies after the engine lost its own",
                      err)
        replaced = engine_processes(p.pid, "WebKitNetworkProcess")
        self.assertTrue(replaced and not set(replaced) & set(killed), replaced)
        self.assert_no_cookie_values_in_output([c["value"] for c in issued.values()])


class SignOut(SessionCase):

    def test_the_services_own_sign_out_leaves_the_sign_in_on_disk(self):
        p, win, _service = self.open_service_page()
        self.sign_in(win)
        self.wait_signed_in_on_disk()
        saved = self.cookie_path.read_text()

        self.click(win, "sign-out")
        self.wait_colour(win, SIGNED_OUT_RGB, "the service's sign-out page", share=0.4)
        since = len(self.log_entries())
        self.click(win, "sign-in")
        request = wait_until("GET /signin after the sign-out", lambda: self.requests(
            "GET", standin.SIGN_IN_PATH, GLOBAL, since))[0]
        self.assertFalse(SIGN_IN_NAMES & set(sent_cookies(request)),
                         "the engine still holds a sign-in cookie after the service's sign-out")
        self.wait_colour(win, SIGN_IN_PAGE_RGB, "the sign-in form", share=0.4)

        # Quitting persists one last time; once the program has ended, nothing else writes.
        self.quit(p)
        self.assertEqual(self.cookie_path.read_text(), saved)

    def test_tray_sign_out_empties_the_file_and_the_engine_and_forgets_the_host(self):
        p, win, _service = self.open_service_page()
        self.sign_in(win)
        self.wait_signed_in_on_disk()
        wait_until('"quillHost" of the global web host', lambda: self.setting("quillHost")
                   == GLOBAL)
        watch = SettingsWatch(self.env.settings_path)
        self.addCleanup(watch.stop)

        since = len(self.log_entries())
        p.tray().click("Sign Out")
        wait_until('cookies.json holding "[]"', lambda: self.cookie_text() == "[]")
        self.assertEqual(stat.S_IMODE(self.cookie_path.stat().st_mode), 0o600)
        home = wait_until("the home page after the sign-out", lambda: self.requests(
            "GET", "/", GLOBAL, since))[0]
        self.assertFalse(SERVICE_NAMES & set(sent_cookies(home)),
                         f"the engine still sends the service's cookies: {home['cookie']}")
        self.wait_colour(win, HOME_RGB, "the home page, signed out", share=0.4)
        self.assertEqual(len(p.visible_windows()), 1)
        # Sign-out removes the preference before it loads the home page, whose host the
        # navigation stores again.
        wait_until("settings.json without \"quillHost\"", lambda: [
            c for c in watch.contents if '"quillHost"' not in c], 10)
        self.assertEqual(self.cookie_text(), "[]")

        # The next start finds nothing to restore and sends no cookie of the service.
        self.quit(p)
        since = len(self.log_entries())
        second = self.env.launch()
        second.wait_window()
        request = self.first_service_request(since)
        self.assertEqual((request["host"], request["path"]), (GLOBAL, "/"))
        self.assertFalse(SERVICE_NAMES & set(sent_cookies(request)), request["cookie"])
        wait_until("the no-cookies line", lambda: NOTHING_RESTORED in second.stderr())


class RegionalHost(SessionCase):

    def test_a_visit_to_the_china_host_moves_home_there_now_and_at_the_next_start(self):
        p, win, _service = self.open_service_page()
        self.click(win, "region")
        wait_until("the China web host's start page", lambda: self.requests("GET", "/", CHINA))
        self.wait_colour(win, HOME_RGB, "the China start page", share=0.4)
        wait_until('"quillHost" of the China web host',
                   lambda: self.setting("quillHost") == CHINA)

        since = len(self.log_entries())
        p.tray().click("Refresh")
        request = self.first_service_request(since)
        self.assertEqual((request["host"], request["path"]), (CHINA, "/"), "Refresh loaded "
                         "another home page")

        self.quit(p)
        since = len(self.log_entries())
        second = self.env.launch()
        win = second.wait_window()
        request = self.first_service_request(since)
        self.assertEqual((request["host"], request["path"]), (CHINA, "/"))
        self.wait_colour(win, HOME_RGB, "the China start page", share=0.4)
        self.assertEqual(self.setting("quillHost"), CHINA)

    def test_a_china_sign_in_on_disk_starts_on_the_china_host_without_the_preference(self):
        p, win, _service = self.open_service_page()
        self.click(win, "region")
        wait_until("the China web host's start page", lambda: self.requests("GET", "/", CHINA))
        self.wait_colour(win, HOME_RGB, "the China start page", share=0.4)
        issued, _ = self.sign_in(win)
        stored = self.wait_signed_in_on_disk()
        self.assertEqual({c["domain"] for c in stored if c["name"] in SIGN_IN_NAMES},
                         {"." + hosts.SERVICE_DOMAINS[2]})
        self.quit(p)
        settings = json.loads(self.env.settings_path.read_text())
        self.assertEqual(settings.pop("quillHost"), CHINA)
        self.env.write_settings(json.dumps(settings, indent=2))

        since = len(self.log_entries())
        second = self.env.launch()
        win = second.wait_window()
        request = self.first_service_request(since)
        self.assertEqual((request["host"], request["path"]), (CHINA, "/"))
        self.assertEqual(sent_cookies(request).get(SESSION), issued[SESSION]["value"])
        self.wait_colour(win, FILES_RGB, "the China file list, signed in", share=FILES_SHARE)
        wait_until('"quillHost" of the China web host again',
                   lambda: self.setting("quillHost") == CHINA)


class Popups(SessionCase):

    def test_a_popup_to_a_tracked_host_opens_in_the_main_window(self):
        p, win, _service = self.open_service_page()
        self.sign_in(win)
        since = len(self.log_entries())
        self.click(win, "popup-service")
        wait_until("the popup's page", lambda: self.requests(
            "GET", standin.DEEP_PATH, hosts.MAKER_WEB_HOST, since))
        self.wait_colour(win, DEEP_RGB, "the popup's page in the main window", share=0.4)
        self.assertEqual(len(p.visible_windows()), 1, "a second window")


@unittest.skipUnless(DEEP_HOME_BIN, "CINEVO_E2E_DEEP_HOME_BIN names no program built with a "
                     "start URL below the root (CTest sets it)")
class Landing(SessionCase):
    """With the home page below the root (the deep-home build: the file list)."""

    def open_files_signed_in(self):
        self.env.start_standin()
        self.env.extra_env["GTK_THEME"] = "Adwaita"
        p = self.env.launch(binary=DEEP_HOME_BIN)
        win = p.wait_window()
        p.tray()
        # The home page sends a signed-out user to the sign-in form and back.
        wait_until("GET /files", lambda: self.requests("GET", standin.FILES_PATH))
        self.sign_in(win, from_start_page=False)
        return p, win

    def test_a_landing_on_the_regional_root_returns_to_the_home_page(self):
        _p, win = self.open_files_signed_in()
        since = len(self.log_entries())
        self.click(win, "welcome")
        landing = wait_until("the landing on the regional root", lambda: self.requests(
            "GET", "/?" + standin.WELCOME_QUERY, GLOBAL, since))[0]
        back = wait_until("the home page again", lambda: self.requests(
            "GET", standin.FILES_PATH, GLOBAL, since))[0]
        delay = back["time"] - landing["time"]
        log(f"the home page followed the landing after {delay * 1000:.0f} ms")
        self.assertGreater(back["time"], landing["time"])
        self.assertGreaterEqual(delay, 0.15, "the window went home before the 200-ms pause")
        self.assertIsNone(back["referer"], "not the program's own navigation")
        self.wait_colour(win, FILES_RGB, "the file list again", share=FILES_SHARE)

    def test_a_frame_loading_the_regional_root_leaves_the_window_where_it_is(self):
        _p, win = self.open_files_signed_in()
        since = len(self.log_entries())
        self.click(win, "embedded")
        wait_until("the frame's load of the regional root", lambda: self.requests(
            "GET", "/?" + standin.WELCOME_QUERY, GLOBAL, since))
        # The page asks for this a second after its frame has loaded: had the frame's load
        # counted as a landing, the window would have left the page 200 ms after it.
        wait_until("the page's request after its frame loaded", lambda: self.requests(
            "GET", standin.EMBED_DONE_PATH, GLOBAL, since))
        self.assertEqual(self.requests("GET", standin.FILES_PATH, since=since), [],
                         "the window went home after a frame loaded the regional root")
        self.wait_colour(win, DEEP_RGB, "the page with the frame", share=0.3)
