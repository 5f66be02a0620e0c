"""End-to-end harness: the real program under X with a window manager, a private D-Bus
session, a StatusNotifierWatcher and, in a private network, the stand-in service.

Process-wide (once per test process, `Session`): a private network and mount namespace
(the process unshares itself as root: loopback up, 192.0.2.1 on it, a hosts file and a CA
bundle with the test CA bind-mounted over the system's), test certificates, and the
display: $DISPLAY when set, otherwise an Xvfb of our own with openbox.

Per test (`TestEnv`): temporary HOME and XDG folders, a 0700 XDG_RUNTIME_DIR, a
dbus-daemon with the bus stubs, optionally the stand-in, and the programs it launches.
Every process a test starts carries a tag in its environment; teardown kills the tagged
processes by id, so nothing outlives the test, not even the web engine's helpers.

Only the standard library is used here; the bus stubs run under a Python with python3-gi.
"""

import atexit
import ctypes
import ctypes.util
import importlib.util
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
STANDIN_DIR = REPO / "tools" / "standin"


def _load(name, path):
    sys.path.insert(0, str(path.parent))
    try:
        found = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module
    finally:
        sys.path.remove(str(path.parent))


hosts = _load("cinevo_standin_hosts", STANDIN_DIR / "hosts.py")
standin = _load("cinevo_standin", STANDIN_DIR / "standin.py")
certs = _load("cinevo_standin_certs", STANDIN_DIR / "certs.py")

USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
              "(KHTML, like Gecko) Version/26.0 Safari/605.1.15")
IDENTIFIER = "org.cinevo.cinevo"
PACKAGE = "cinevo"
VERSION = "2.0.6"
WIDTH, HEIGHT = 1280, 800
LOADING_RGB = (0xF5, 0xF5, 0xF7)
BAR_HEIGHT = 28
BUTTON_WIDTH = 46
BAR_BUTTONS = ["refresh", "minimize", "maximize", "close"]  # left to right, at the right edge
BAR_DARK_RGB = (0x12, 0x12, 0x12)
BAR_LIGHT_RGB = (0xF5, 0xF5, 0xF7)
FIRST_SETTINGS = b'{\n  "opacity": 1.0,\n  "alwaysOnTop": false,\n  "startMinimised": false\n}'
MENU_LABELS = ["Show Cinevo", None, "Start Minimised", None, "Refresh", "Sign Out", None,
               "Check for Updates", "Version " + VERSION, "Quit"]  # None: a separator

HOME_RGB = standin.rgb(standin.HOME_COLOUR)
DEEP_RGB = standin.rgb(standin.DEEP_COLOUR)
TOOLBAR_RGB = standin.rgb(standin.TOOLBAR_COLOUR)

WAIT = 20.0  # the default bound of every wait
TAG_VAR = "CINEVO_E2E_TAG"


def log(*parts):
    print("[e2e]", *parts, file=sys.stderr, flush=True)


class WaitTimeout(AssertionError):
    pass


def wait_until(what, probe, timeout=WAIT, interval=0.2):
    """Polls `probe` until it returns something truthy, which is returned; fails after
    `timeout` seconds with `what` and the last value seen."""
    end = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() >= end:
            raise WaitTimeout(f"timed out after {timeout:.0f} s waiting for {what} "
                              f"(last seen: {last!r})")
        time.sleep(interval)


def holds_for(probe, seconds, interval=0.25):
    """True when `probe` stays truthy for `seconds`; otherwise the first falsy value."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = probe()
        if not value:
            return value
        time.sleep(interval)
    return True


# --------------------------------------------------------------------------- processes

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A runner killed by a timeout takes its children with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def spawn(cmd, env, stdout=subprocess.DEVNULL, stderr=None, **kw):
    return subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=stderr, start_new_session=True,
                            preexec_fn=_die_with_parent, **kw)


def run(cmd, env=None, timeout=15, check=True):
    """Runs a short command and returns its stdout as text."""
    r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{shlex.join(cmd)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def tagged_pids(tag):
    """Ids of the processes whose environment carries `tag`."""
    needle = f"{TAG_VAR}={tag}".encode() + b"\0"
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read() + b"\0":
                    out.append(int(entry))
        except OSError:
            pass
    return out


def kill_tagged(tag, popens=()):
    """Kills every process carrying `tag`, by id, until none is left (bounded)."""
    end = time.monotonic() + 10
    while True:
        pids = tagged_pids(tag)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in popens:
            if p.poll() is None and p.pid in pids:
                try:
                    p.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    pass
        # Zombies keep their environment readable until reaped by their parent.
        alive = [pid for pid in pids if _alive(pid)]
        if not alive:
            return
        if time.monotonic() > end:
            log(f"processes still alive after teardown: {alive}")
            return
        time.sleep(0.1)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_line(stream, timeout):
    """One line from a pipe, or None after `timeout` seconds."""
    end = time.monotonic() + timeout
    buf = b""
    fd = stream.fileno()
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        if chunk == b"\n":
            return buf.decode()
        buf += chunk
    return None


def read_jsonl(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


# --------------------------------------------------------------------------- session


class Session:
    """What every test of one process shares; made on first use, undone at exit."""

    _instance = None
    _error = None

    @classmethod
    def get(cls):
        if cls._error is not None:  # a namespace is entered only once per process
            raise cls._error
        if cls._instance is None:
            try:
                cls._instance = cls()
            except BaseException as e:
                cls._error = e
                raise
        return cls._instance

    def __init__(self):
        self.display = None
        self.tag = "session-" + uuid.uuid4().hex
        self.popens = []
        self.root = Path(tempfile.mkdtemp(prefix="cinevo-e2e-session-"))
        atexit.register(self.close)
        self.binary = self._find_binary()
        self.gi_python = self._find_gi_python()
        self.certs = certs.make_certs(self.root / "certs")
        self._enter_private_network()
        self.display = self._setup_display()

    def close(self):
        # Asked first: a killed Xvfb leaves its socket and lock file behind in /tmp.
        for p in reversed(self.popens):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        kill_tagged(self.tag, self.popens)
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, tag):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "SESSION_MANAGER",
                            "DESKTOP_STARTUP_ID", "XDG_SESSION_TYPE", "GTK_THEME")}
        if self.display:
            env["DISPLAY"] = self.display
        env[TAG_VAR] = tag
        return env

    @staticmethod
    def _find_binary():
        path = os.environ.get("CINEVO_BIN")
        if not path:
            raise RuntimeError("set CINEVO_BIN to the built program (<build>/app/cinevo)")
        if not os.access(path, os.X_OK):
            raise RuntimeError(f"CINEVO_BIN={path} is not an executable")
        return os.path.realpath(path)

    @staticmethod
    def _find_gi_python():
        candidates = [os.environ.get("CINEVO_E2E_GI_PYTHON"), "/usr/bin/python3",
                      sys.executable, shutil.which("python3")]
        for py in filter(None, candidates):
            r = subprocess.run([py, "-c", "import gi; gi.require_version('Gio', '2.0')"],
                               capture_output=True, timeout=30)
            if r.returncode == 0:
                return py
        raise RuntimeError("no Python with python3-gi for the bus stubs "
                           "(set CINEVO_E2E_GI_PYTHON)")

    def _enter_private_network(self):
        """Moves this process (and so everything it starts) into its own network and mount
        namespace, where the stand-in's names resolve to 192.0.2.1 and its CA is trusted."""
        if os.geteuid() != 0:
            raise unittest.SkipTest("end-to-end runs need root for their private network")
        clone_newns, clone_newnet = 0x00020000, 0x40000000
        if _libc.unshare(clone_newns | clone_newnet) != 0:
            e = ctypes.get_errno()
            raise unittest.SkipTest(f"cannot make a private network: {os.strerror(e)}")
        ms_rec, ms_private = 0x4000, 0x40000
        if _libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
            raise RuntimeError("mount --make-rprivate /: " + os.strerror(ctypes.get_errno()))
        run(["ip", "link", "set", "lo", "up"])
        run(["ip", "addr", "add", hosts.SERVICE_ADDRESS + "/32", "dev", "lo"])
        hosts_file = self.root / "hosts"
        hosts_file.write_text(hosts.hosts_file_text())
        bundle = self.root / "ca-certificates.crt"
        system_bundle = Path("/etc/ssl/certs/ca-certificates.crt")
        text = system_bundle.read_text() if system_bundle.exists() else ""
        bundle.write_text(text.rstrip("\n") + "\n" + Path(self.certs["ca_cert"]).read_text())
        for src, dst in ((hosts_file, "/etc/hosts"), (bundle, str(system_bundle))):
            os.chmod(src, 0o644)
            run(["mount", "--bind", str(src), dst])

    def _setup_display(self):
        display = os.environ.get("DISPLAY")
        if display:
            if not self._wm_running(display):
                raise RuntimeError(f"no window manager on DISPLAY={display}: start openbox")
            return display
        env = self.env(self.tag)
        read_fd, write_fd = os.pipe()
        xvfb = spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1200x24",
                      "-nolisten", "tcp", "-noreset"], env, pass_fds=(write_fd,),
                     stderr=subprocess.DEVNULL)
        self.popens.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd, "rb") as r:
            number = read_line(r, 20)
        if not number:
            raise RuntimeError("Xvfb did not start")
        display = ":" + number.strip()
        env["DISPLAY"] = display
        self.popens.append(spawn(["openbox", "--sm-disable"], env, stderr=subprocess.DEVNULL))
        wait_until("openbox to manage the display", lambda: self._wm_running(display))
        log(f"own display {display} with openbox")
        return display

    @staticmethod
    def _wm_running(display):
        r = subprocess.run(["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                           capture_output=True, text=True, timeout=10)
        return r.returncode == 0 and "window id" in r.stdout


# --------------------------------------------------------------------------- X


class Image:
    """An RGB picture with the few checks the tests make."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    @classmethod
    def from_ppm(cls, blob):
        tokens, pos = [], 0
        while len(tokens) < 4:
            m = re.compile(rb"\s*(#[^\n]*\n\s*)*(\S+)").match(blob, pos)
            tokens.append(m.group(2))
            pos = m.end()
        if tokens[0] != b"P6" or tokens[3] != b"255":
            raise ValueError("not an 8-bit PPM")
        w, h = int(tokens[1]), int(tokens[2])
        start = pos + 1
        return cls(w, h, blob[start:start + w * h * 3])

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def crop(self, x, y, w, h):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        rows = [self.data[(yy * self.width + x0) * 3:(yy * self.width + x1) * 3]
                for yy in range(y0, y1)]
        return Image(max(0, x1 - x0), max(0, y1 - y0), b"".join(rows))

    def count_where(self, test):
        """Pixels whose every channel value v passes test(channel, v); done with byte
        translation tables so that a full window takes milliseconds, not seconds."""
        mask = -1
        for ch in range(3):
            table = bytes(1 if test(ch, v) else 0 for v in range(256))
            mask &= int.from_bytes(self.data[ch::3].translate(table), "little")
        return mask.bit_count() if mask > 0 else 0

    def count(self, rgb, tolerance=2):
        """Pixels within `tolerance` of `rgb` in every channel."""
        return self.count_where(lambda ch, v: abs(v - rgb[ch]) <= tolerance)

    def fraction(self, rgb, tolerance=2):
        n = self.width * self.height
        return self.count(rgb, tolerance) / n if n else 0.0

    def count_dark(self, below=0x80):
        return self.count_where(lambda ch, v: v < below)

    def save_png(self, path):
        header = f"P6\n{self.width} {self.height}\n255\n".encode()
        subprocess.run(["convert", "ppm:-", str(path)], input=header + self.data,
                       capture_output=True, timeout=30)


def close(p, rgb, tolerance=2):
    return all(abs(a - b) <= tolerance for a, b in zip(p, rgb))


class WindowInfo:
    def __init__(self, wid, x, y, width, height, map_state):
        self.id, self.x, self.y = wid, x, y
        self.width, self.height, self.map_state = width, height, map_state

    def __repr__(self):
        return (f"<window {self.id:#x} {self.width}x{self.height}+{self.x}+{self.y} "
                f"{self.map_state}>")


class X:
    """The display, through xdotool, xprop, xwininfo and ImageMagick's import."""

    def __init__(self, env):
        self.env = env

    def _run(self, cmd, check=True):
        return run(cmd, env=self.env, check=check)

    def visible_windows(self, pid, min_side=100):
        """Mapped top-level windows of process `pid` (GTK's hidden leader is never mapped;
        tiny ones would be something other than the main window)."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                           env=self.env, capture_output=True, text=True, timeout=15)
        out = []
        for line in r.stdout.split():
            info = self.info(int(line))
            if info and info.width >= min_side and info.height >= min_side:
                out.append(info)
        return out

    def info(self, wid):
        r = subprocess.run(["xwininfo", "-id", str(wid)], env=self.env, capture_output=True,
                           text=True, timeout=15)
        if r.returncode != 0:
            return None
        fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(.*)$", r.stdout, re.M))
        return WindowInfo(wid, int(fields["Absolute upper-left X"]),
                          int(fields["Absolute upper-left Y"]), int(fields["Width"]),
                          int(fields["Height"]), fields["Map State"].strip())

    def parent(self, wid):
        out = self._run(["xwininfo", "-tree", "-id", str(wid)])
        m = re.search(r"Parent window id: (0x[0-9a-f]+)(.*)", out)
        return None if "(the root window)" in m.group(2) else int(m.group(1), 16)

    def frame(self, wid):
        """The top-level window that holds `wid` (the window manager's frame, if any)."""
        top = wid
        while (p := self.parent(top)) is not None:
            top = p
        return top

    def prop(self, wid, name):
        return self._run(["xprop", "-id", str(wid), name], check=False).strip()

    def icon_sizes(self, wid):
        """The sizes of the images in _NET_WM_ICON, as (width, height) pairs."""
        out = self._run(["xprop", "-id", str(wid), "-len", "8", "_NET_WM_ICON"], check=False)
        return [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out)]

    def net_wm_state(self, wid):
        out = self.prop(wid, "_NET_WM_STATE")
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out.split("=", 1)[-1]))

    def wm_state(self, wid):
        """"Normal", "Iconic", "Withdrawn" or None (no WM_STATE)."""
        m = re.search(r"window state: (\w+)", self.prop(wid, "WM_STATE"))
        return m.group(1) if m else None

    def cardinals(self, wid, name):
        out = self.prop(wid, name)
        if "=" not in out:
            return None
        return [int(v, 0) for v in re.findall(r"0x[0-9a-f]+|\d+", out.split("=", 1)[1])]

    def screen_size(self):
        out = self._run(["xwininfo", "-root"])
        return (int(re.search(r"Width: (\d+)", out).group(1)),
                int(re.search(r"Height: (\d+)", out).group(1)))

    def screenshot(self):
        blob = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                              env=self.env, capture_output=True, timeout=30, check=True).stdout
        return Image.from_ppm(blob)

    def window_shot(self, wid):
        """What the screen shows where the window is."""
        info = self.info(wid)
        return self.screenshot().crop(info.x, info.y, info.width, info.height)

    def move_pointer(self, x, y):
        """Moves the pointer to (x, y) on the screen. (`mousemove --sync` would wait forever
        when the pointer is already there.)"""
        self._run(["xdotool", "mousemove", str(x), str(y)])
        wait_until(f"the pointer at {x},{y}", lambda: re.match(
            rf"x:{x} y:{y} ", self._run(["xdotool", "getmouselocation"])), 5, 0.05)
        time.sleep(0.15)  # the page sees the pointer arrive before a press

    def click(self, wid, x, y, button=1):
        """A click at (x, y) inside the window, through the X server's input."""
        info = self.info(wid)
        self.move_pointer(info.x + x, info.y + y)
        self._run(["xdotool", "click", str(button)])

    def drag(self, wid, x, y, dx, dy, steps=12):
        info = self.info(wid)
        sx, sy = info.x + x, info.y + y
        self.move_pointer(sx, sy)
        self._run(["xdotool", "mousedown", "1"])
        try:
            for i in range(1, steps + 1):
                time.sleep(0.05)
                self._run(["xdotool", "mousemove", str(sx + dx * i // steps),
                           str(sy + dy * i // steps)])
            time.sleep(0.3)
        finally:
            self._run(["xdotool", "mouseup", "1"])

    def wm_close(self, wid):
        """Asks the window manager to close the window (_NET_CLOSE_WINDOW), as its close
        button or Alt+F4 would: the client gets WM_DELETE_WINDOW."""
        xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.c_void_p]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = xlib.XOpenDisplay(self.env["DISPLAY"].encode())
        if not dpy:
            raise RuntimeError("cannot open the display")
        try:
            ev = Event()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.send_event = 1
            ev.xclient.window = wid
            ev.xclient.message_type = xlib.XInternAtom(dpy, b"_NET_CLOSE_WINDOW", 0)
            ev.xclient.format = 32
            ev.xclient.data[0] = 0  # CurrentTime
            ev.xclient.data[1] = 2  # from a pager, i.e. the user
            mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
            xlib.XSendEvent(dpy, xlib.XDefaultRootWindow(dpy), 0, mask, ctypes.byref(ev))
            xlib.XFlush(dpy)
        finally:
            xlib.XCloseDisplay(dpy)

    def ping(self, wid, deadline):
        """Sends the window a _NET_WM_PING, which its client answers from its event loop (the
        X server alone cannot answer it); returns the seconds until the answer came, or None
        when none came within `deadline` seconds."""
        xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.c_void_p]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XPending.argtypes = [ctypes.c_void_p]
        xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        xlib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = xlib.XOpenDisplay(self.env["DISPLAY"].encode())
        if not dpy:
            raise RuntimeError("cannot open the display")
        try:
            root = xlib.XDefaultRootWindow(dpy)
            protocols = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ping = xlib.XInternAtom(dpy, b"_NET_WM_PING", 0)
            xlib.XSelectInput(dpy, root, 1 << 19)  # SubstructureNotify: the answer goes there
            stamp = int(time.monotonic() * 1000) & 0x7FFFFFFF
            ev = Event()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.send_event = 1
            ev.xclient.window = wid
            ev.xclient.message_type = protocols
            ev.xclient.format = 32
            ev.xclient.data[0] = ping
            ev.xclient.data[1] = stamp
            ev.xclient.data[2] = wid
            start = time.monotonic()
            xlib.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
            xlib.XFlush(dpy)
            fd = xlib.XConnectionNumber(dpy)
            while True:
                while xlib.XPending(dpy):
                    got = Event()
                    xlib.XNextEvent(dpy, ctypes.byref(got))
                    m = got.xclient
                    if (m.type == 33 and m.message_type == protocols and m.data[0] == ping
                            and m.data[1] == stamp and m.data[2] == wid):
                        return time.monotonic() - start
                left = deadline - (time.monotonic() - start)
                if left <= 0:
                    return None
                select.select([fd], [], [], left)
        finally:
            xlib.XCloseDisplay(dpy)


# --------------------------------------------------------------------------- D-Bus


class GVariantText:
    """Reads the GVariant text that `gdbus call` prints into Python values (tuples, lists,
    dicts, str, int, float, bool); variants are unwrapped."""

    TYPE_WORDS = {"boolean", "byte", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                  "handle", "double", "string", "objectpath", "signature"}
    NUMBER = re.compile(r"[-+]?(0x[0-9a-fA-F]+|\d+\.?\d*([eE][-+]?\d+)?|inf|nan)")
    ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", "'": "'", '"': '"', "a": "\a",
               "b": "\b", "f": "\f", "v": "\v"}

    def __init__(self, text):
        self.s, self.i = text, 0

    @classmethod
    def parse(cls, text):
        p = cls(text)
        value = p.value()
        p.ws()
        if p.i != len(p.s):
            raise ValueError(f"trailing text in GVariant: {p.s[p.i:]!r}")
        return value

    def ws(self):
        while self.i < len(self.s) and self.s[self.i].isspace():
            self.i += 1

    def expect(self, c):
        self.ws()
        if self.s[self.i] != c:
            raise ValueError(f"expected {c!r} at {self.i} in {self.s!r}")
        self.i += 1

    def items(self, close):
        out = []
        self.ws()
        if self.s[self.i] == close:
            self.i += 1
            return out
        while True:
            out.append(self.value())
            self.ws()
            c = self.s[self.i]
            self.i += 1
            if c == close:
                return out
            if c != ",":
                raise ValueError(f"expected ',' or {close!r} at {self.i - 1}")
            self.ws()
            if self.s[self.i] == close:  # one-element tuple "(x,)"
                self.i += 1
                return out

    def value(self):
        self.ws()
        c = self.s[self.i]
        if c == "(":
            self.i += 1
            return tuple(self.items(")"))
        if c == "[":
            self.i += 1
            return self.items("]")
        if c == "<":
            self.i += 1
            v = self.value()
            self.expect(">")
            return v
        if c == "{":
            self.i += 1
            out = {}
            self.ws()
            if self.s[self.i] == "}":
                self.i += 1
                return out
            while True:
                k = self.value()
                self.expect(":")
                out[k] = self.value()
                self.ws()
                c = self.s[self.i]
                self.i += 1
                if c == "}":
                    return out
                if c != ",":
                    raise ValueError(f"expected ',' or '}}' at {self.i - 1}")
        if c == "@":  # a type annotation
            while not self.s[self.i].isspace():
                self.i += 1
            return self.value()
        if c in "'\"" or (c == "b" and self.s[self.i + 1:self.i + 2] in ("'", '"')):
            if c == "b":
                self.i += 1
            return self.string()
        m = re.compile(r"[A-Za-z_]\w*").match(self.s, self.i)
        if m and not self.NUMBER.fullmatch(m.group(0)):
            word = m.group(0)
            self.i = m.end()
            if word == "true":
                return True
            if word == "false":
                return False
            if word == "nothing":
                return None
            if word in self.TYPE_WORDS or word == "just":
                return self.value()
            raise ValueError(f"unknown word {word!r} in GVariant text")
        m = self.NUMBER.match(self.s, self.i)
        if not m:
            raise ValueError(f"cannot read GVariant text at {self.i}: {self.s[self.i:]!r}")
        self.i = m.end()
        t = m.group(0)
        if t.lower().lstrip("+-").startswith("0x"):
            return int(t, 16)
        return float(t) if any(ch in t for ch in ".eEn") else int(t)

    def string(self):
        quote = self.s[self.i]
        self.i += 1
        out = []
        while self.s[self.i] != quote:
            ch = self.s[self.i]
            if ch == "\\":
                nxt = self.s[self.i + 1]
                if nxt in self.ESCAPES:
                    out.append(self.ESCAPES[nxt])
                    self.i += 2
                elif nxt in "uU":
                    n = 4 if nxt == "u" else 8
                    out.append(chr(int(self.s[self.i + 2:self.i + 2 + n], 16)))
                    self.i += 2 + n
                elif nxt == "x":
                    out.append(chr(int(self.s[self.i + 2:self.i + 4], 16)))
                    self.i += 4
                else:
                    out.append(nxt)
                    self.i += 2
            else:
                out.append(ch)
                self.i += 1
        self.i += 1
        return "".join(out)


class Bus:
    """The test's private session bus, called through `gdbus`."""

    def __init__(self, env):
        self.env = env

    def call(self, dest, path, method, *args, check=True):
        cmd = ["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
               "--method", method, "--", *[str(a) for a in args]]
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=15)
        if r.returncode != 0:
            if check:
                raise RuntimeError(f"{method} on {dest}{path}: {r.stderr.strip()}")
            return None
        return GVariantText.parse(r.stdout.strip())

    def get_property(self, dest, path, iface, name):
        return self.call(dest, path, "org.freedesktop.DBus.Properties.Get", iface, name)[0]

    def name_has_owner(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", name)[0]

    def pid_of(self, name):
        r = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.GetConnectionUnixProcessID", name, check=False)
        return r[0] if r else None


class MenuEntry:
    def __init__(self, node):
        self.id, props, self.children = node[0], node[1], node[2]
        self.props = props
        self.type = props.get("type", "standard")
        self.label = props.get("label")
        self.enabled = props.get("enabled", True)
        self.visible = props.get("visible", True)
        self.toggle_type = props.get("toggle-type", "")
        self.toggle_state = props.get("toggle-state", -1)

    def __repr__(self):
        return f"<menu item {self.id} {self.type} {self.label!r} {self.props}>"


class TrayItem:
    """A StatusNotifierItem the watcher registered, and its com.canonical.dbusmenu menu."""

    WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")

    def __init__(self, bus, service, path):
        self.bus, self.service, self.path = bus, service, path
        self._menu_path = None

    def __repr__(self):
        return f"<tray item {self.service}{self.path}>"

    @property
    def key(self):
        return self.service + self.path

    def prop(self, name):
        return self.bus.get_property(self.service, self.path, "org.kde.StatusNotifierItem", name)

    def menu_path(self):
        if self._menu_path is None:
            self._menu_path = self.prop("Menu")
        return self._menu_path

    def layout(self):
        _revision, root = self.bus.call(self.service, self.menu_path(),
                                        "com.canonical.dbusmenu.GetLayout", 0, -1, "[]")
        return [MenuEntry(child) for child in root[2]]

    def visible_entries(self):
        return [e for e in self.layout() if e.visible]

    def entry(self, label):
        for e in self.visible_entries():
            if e.label == label:
                return e
        raise AssertionError(f"no menu item {label!r} in {self.visible_entries()}")

    def click(self, label, ends_program=False):
        """Chooses a menu item the way a tray host does: a "clicked" event for its id. The
        menu is read afresh first, because the program rebuilds it after each toggle. An
        item that ends the program may leave the call without a reply."""
        e = self.entry(label)
        r = self.bus.call(self.service, self.menu_path(), "com.canonical.dbusmenu.Event",
                          e.id, "'clicked'", "<int32 0>", int(time.time()) & 0xFFFFFFFF,
                          check=not ends_program)
        return r

    def registered(self):
        items = self.bus.get_property(*self.WATCHER, "org.kde.StatusNotifierWatcher",
                                      "RegisteredStatusNotifierItems")
        return self.key in items


# --------------------------------------------------------------------------- per test


class Program:
    """One launch of the program."""

    def __init__(self, env, args, name, binary=None):
        self.env, self.args, self.name = env, list(args), name
        self.stdout_path = env.artifacts / f"{name}.stdout"
        self.stderr_path = env.artifacts / f"{name}.stderr"
        proc_env = env.process_env()
        proc_env.update(env.extra_env)
        proc_env = {k: v for k, v in proc_env.items() if v is not None}  # None: unset
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = spawn([binary or env.session.binary, *self.args], proc_env, stdout=out,
                              stderr=err)
        env.popens.append(self.proc)
        self._tray = None

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def stderr(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout(f"{self.name} did not exit within {timeout:.0f} s") from None

    def visible_windows(self):
        return self.env.x.visible_windows(self.pid)

    def wait_window(self, timeout=WAIT):
        """The one visible window, once there is one."""
        def probe():
            self._check_alive()
            return self.visible_windows()
        return wait_until(f"a visible window of {self.name}", probe, timeout)[0]

    def wait_no_window(self, timeout=WAIT):
        wait_until(f"no visible window of {self.name}", lambda: not self.visible_windows(),
                   timeout)

    def tray(self, timeout=WAIT):
        """The program's tray item, once the watcher has it."""
        if self._tray is None:
            def probe():
                self._check_alive()
                for e in read_jsonl(self.env.bus_events):
                    if e["event"] == "registered" and self.env.bus.pid_of(e["service"]) == self.pid:
                        return TrayItem(self.env.bus, e["service"], e["path"])
                return None
            try:
                self._tray = wait_until(f"the tray item of {self.name}", probe, timeout)
            except WaitTimeout as e:
                raise WaitTimeout(f"{e}; stderr:\n{self.stderr()[-3000:]}") from None
        return self._tray

    def _check_alive(self):
        code = self.proc.poll()
        if code is not None:
            raise AssertionError(f"{self.name} ended with status {code}; stderr:\n"
                                 + self.stderr()[-3000:])


class StandInProcess:
    def __init__(self, env, port=443, args=(), name="standin"):
        self.log_path = env.artifacts / f"{name}-requests.jsonl"
        self.stderr_path = env.artifacts / f"{name}.stderr"
        s = env.session
        with open(self.stderr_path, "ab") as err:
            self.proc = spawn([sys.executable, str(STANDIN_DIR / "standin.py"),
                               "--cert", s.certs["cert"], "--key", s.certs["key"],
                               "--log", str(self.log_path), "--bind", hosts.SERVICE_ADDRESS,
                               "--port", str(port), *args], env.process_env(),
                              stdout=subprocess.PIPE,
                              stderr=err)
        env.popens.append(self.proc)
        line = read_line(self.proc.stdout, WAIT)
        if not line or not line.startswith("ready"):
            raise RuntimeError("the stand-in did not start: " + self.stderr_path.read_text())

    def requests(self, path=None, method="GET"):
        return [r for r in read_jsonl(self.log_path)
                if (path is None or r["path"] == path) and r["method"] == method]

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


class TestEnv:
    """Folders, bus and processes of one test."""

    def __init__(self, test_id, notifications=False, stub_args=()):
        self.session = Session.get()
        self.tag = "test-" + uuid.uuid4().hex
        self.popens = []
        self.programs = []
        self.extra_env = {}
        self.standin = None
        art_root = Path(os.environ.get("CINEVO_E2E_ARTIFACTS", "/tmp/cinevo-e2e-artifacts"))
        self.artifacts = art_root / test_id
        shutil.rmtree(self.artifacts, ignore_errors=True)
        self.artifacts.mkdir(parents=True)
        self.root = Path(tempfile.mkdtemp(prefix="cinevo-e2e-"))
        self.home = self.root / "home"
        self.config = self.root / "config"
        self.data = self.root / "data"
        self.cache = self.root / "cache"
        self.state = self.root / "state"
        self.runtime = self.root / "runtime"
        for d in (self.home, self.config, self.data, self.cache, self.state):
            d.mkdir()
        self.runtime.mkdir(mode=0o700)
        os.chmod(self.runtime, 0o700)
        self.x = X(self.process_env())
        try:
            self._start_bus(notifications, stub_args)
        except BaseException:
            self.close()
            raise

    # -- paths the program uses
    @property
    def app_data(self):
        return self.data / IDENTIFIER

    @property
    def settings_path(self):
        return self.app_data / "settings.json"

    @property
    def autostart_path(self):
        return self.config / "autostart" / (PACKAGE + ".desktop")

    def write_settings(self, text):
        self.app_data.mkdir(parents=True, exist_ok=True)
        self.settings_path.write_bytes(text.encode() if isinstance(text, str) else text)

    def process_env(self):
        env = self.session.env(self.tag)
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_STATE_HOME": str(self.state),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "GDK_BACKEND": "x11",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        })
        if getattr(self, "bus_address", None):
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def _start_bus(self, notifications, stub_args=()):
        socket_path = self.root / "bus"
        config = self.root / "session.conf"
        # No service folders: nothing is auto-started on this bus, so nothing outlives it.
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        with open(self.artifacts / "dbus-daemon.stderr", "wb") as err:
            daemon = spawn(["dbus-daemon", f"--config-file={config}", "--nofork",
                            "--print-address=1"], self.process_env(), stdout=subprocess.PIPE,
                           stderr=err)
        self.popens.append(daemon)
        address = read_line(daemon.stdout, WAIT)
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.bus_address = address.strip()
        self.bus = Bus(self.process_env())
        self.bus_events = self.artifacts / "bus-events.jsonl"
        cmd = [self.session.gi_python, str(HERE / "bus_stubs.py"), str(self.bus_events)]
        if notifications:
            cmd.append("--notifications")
        cmd.extend(stub_args)
        with open(self.artifacts / "bus-stubs.stderr", "wb") as err:
            self.popens.append(spawn(cmd, self.process_env(), stderr=err))
        wait_until("the bus stubs", lambda: any(e["event"] == "ready"
                                                for e in read_jsonl(self.bus_events)))

    def bus_event_list(self, kind=None):
        return [e for e in read_jsonl(self.bus_events) if kind is None or e["event"] == kind]

    def start_standin(self, *args):
        if self.standin is None:
            self.standin = StandInProcess(self, args=args)
        return self.standin

    def launch(self, *args, binary=None):
        """Starts the program (or `binary`, another build of it) with `args`."""
        p = Program(self, args, f"cinevo-{len(self.programs) + 1}", binary)
        self.programs.append(p)
        return p

    def save_evidence(self, label="final"):
        try:
            self.x.screenshot().save_png(self.artifacts / f"screen-{label}.png")
        except Exception as e:  # evidence is best effort
            log(f"screenshot failed: {e}")

    def close(self):
        kill_tagged(self.tag, self.popens)
        for p in self.popens:
            if p.poll() is None:
                try:
                    p.kill()
                    p.wait(timeout=5)
                except (OSError, subprocess.TimeoutExpired):
                    pass
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.root, ignore_errors=True)


class E2ETestCase(unittest.TestCase):
    """Gives each test a fresh `self.env`; keeps a screenshot and the program's output in
    the test's artifact folder ($CINEVO_E2E_ARTIFACTS/<test id>)."""

    notifications = False
    bus_stub_args = ()  # more services for bus_stubs.py, e.g. ("--file-manager",)

    def setUp(self):
        self.env = TestEnv(self.id().replace("tests.e2e.", ""), notifications=self.notifications,
                           stub_args=self.bus_stub_args)
        self.addCleanup(self.env.close)
        self.addCleanup(self.env.save_evidence)

    # -- helpers shared by the test files

    def launch_shown(self, *args):
        """Launches the program and waits for its window and its tray item."""
        p = self.env.launch(*args)
        win = p.wait_window()
        p.tray()
        return p, win

    def open_service_page(self, extra_env=None):
        """Starts the stand-in, launches the program with `extra_env` (the light GTK theme
        unless given) and waits for the start page under the window bar. Returns the
        program, its window and the stand-in."""
        service = self.env.start_standin()
        self.env.extra_env.update(extra_env or {"GTK_THEME": "Adwaita"})
        p, win = self.launch_shown()
        wait_until("GET / at the stand-in", lambda: service.requests("/"))
        self.wait_colour(win, HOME_RGB, "the service's page", share=0.4)
        dark = self.env.extra_env.get("GTK_THEME", "").endswith(":dark")
        self.wait_colour(win, BAR_DARK_RGB if dark else BAR_LIGHT_RGB, "the window bar",
                         region=(8, 2, win.width - 4 * BUTTON_WIDTH - 16, BAR_HEIGHT - 4),
                         share=0.95)
        return p, p.wait_window(), service

    def press_bar_button(self, win, name):
        """Clicks the middle of one of the bar's buttons (BAR_BUTTONS)."""
        from_right = len(BAR_BUTTONS) - BAR_BUTTONS.index(name)
        x = win.width - BUTTON_WIDTH * from_right + BUTTON_WIDTH // 2
        self.env.x.click(win.id, x, BAR_HEIGHT // 2)

    def shot(self, win, label=None):
        img = self.env.x.window_shot(win.id if isinstance(win, WindowInfo) else win)
        if label:
            img.save_png(self.env.artifacts / f"{label}.png")
        return img

    def wait_colour(self, win, rgb, what, region=None, share=0.5, timeout=WAIT):
        """Waits until at least `share` of the window (or of `region` (x, y, w, h) in it)
        shows `rgb`."""
        seen = {}

        def probe():
            img = self.shot(win)
            if region:
                img = img.crop(*region)
            seen["share"], seen["middle"] = img.fraction(rgb), img.pixel(img.width // 2,
                                                                        img.height // 2)
            return seen["share"] >= share
        try:
            wait_until(what, probe, timeout, interval=0.5)
        except WaitTimeout:
            self.shot(win, "colour-timeout")
            raise WaitTimeout(
                f"timed out after {timeout:.0f} s waiting for {what}: {rgb} covered "
                f"{seen.get('share', 0):.1%} (wanted {share:.0%}), middle pixel "
                f"{seen.get('middle')}; see {self.env.artifacts}") from None

    def assert_loading_page(self, img):
        """The built-in loading page: #f5f5f7 below the window bar (which every page of the
        main window gets) with the dark loading text in the middle, and nothing else (no
        engine error page)."""
        body = img.crop(0, BAR_HEIGHT, img.width, img.height - BAR_HEIGHT)
        share = body.fraction(LOADING_RGB)
        self.assertGreater(share, 0.97, f"not the loading page: {LOADING_RGB} covers only "
                           f"{share:.1%} of the window, middle pixel "
                           f"{img.pixel(img.width // 2, img.height // 2)}")
        mid = (img.width // 2 - 200, img.height // 2 - 40, 400, 80)
        dark = img.crop(*mid).count_dark()
        self.assertGreater(dark, 30, "no loading text in the middle of the window")
        self.assertEqual(body.count_dark(), dark,
                         "dark pixels outside the loading text (an error page?)")
