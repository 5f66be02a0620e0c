#!/usr/bin/env python3
"""Start-up benchmark: the program against a minimal WebKitGTK viewer, surf and
Chromium in --app mode, all showing the same light-grey "Loading Cinevo…" look.

Per subject and round it records the time from spawn to a visible top-level
window (t_map), the time from spawn to that window showing the page colour
(t_paint), and the PSS summed over the subject's processes once painted. It
prints medians and ratios; it asserts nothing.

X is read through libX11 with ctypes rather than by spawning xdotool/xwd on
every poll: on a two-core machine a process per 5 ms poll would take a large
share of the CPU that the subjects start up with.
"""

import argparse
import ctypes
import ctypes.util
import fcntl
import http.server
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))

# The program's own loading page: every other subject is served the same look.
PAGE = (
    '<!doctype html><html><head><meta charset="utf-8"><title>Loading Cinevo</title></head>'
    '<body style="margin:0;height:100vh;background:#f5f5f7;display:grid;'
    'place-items:center;font-family:system-ui,sans-serif;color:#1d1d1f">'
    "<p>Loading Cinevo…</p></body></html>"
).encode("utf-8")
PAGE_RGB = (0xF5, 0xF5, 0xF7)
# GTK's Adwaita window background (#f6f5f4) is one step off in blue beyond
# this, and WebKit's white before the first paint is far off.
TOLERANCE = 2
PROBE = 10  # side of the square region sampled, in pixels
MIN_WINDOW = 100  # smaller mapped windows (tray fall-backs, popups) are not the main window

TAG_VAR = "CINEVO_STARTUP_BENCH_RUN"
NETNS_VAR = "CINEVO_STARTUP_BENCH_NETNS"
HARNESS_COMMS = ("dbus-run-sessio", "dbus-daemon")  # comm is cut at 15 characters

SUBJECTS = ("cinevo", "baseline", "minimal", "scripted", "surf", "chromium", "epiphany")
# The program's page scripts, in the order it installs them, and which frames each goes to.
PAGE_SCRIPTS = (("--script", "font_fix.js"), ("--script", "toolbar_hide.js"),
                ("--top-script", "window_chrome.js"))


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- X


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
        ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class _XImageHead(ctypes.Structure):
    # Only the leading fields of XImage, up to the colour masks.
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.c_void_p),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
    ]


_IS_VIEWABLE = 2
_Z_PIXMAP = 2
_XA_CARDINAL = 6
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def _channel(pixel, mask):
    if not mask:
        return 0
    shift = (mask & -mask).bit_length() - 1
    bits = bin(mask).count("1")
    return ((pixel & mask) >> shift) * 255 // ((1 << bits) - 1)


class X:
    """A minimal libX11 client: find a process's mapped windows, read pixels."""

    def __init__(self, display):
        path = ctypes.util.find_library("X11") or "libX11.so.6"
        x = ctypes.CDLL(path)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
            ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowAttributes.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        x.XGetImage.restype = ctypes.POINTER(_XImageHead)
        x.XGetImage.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.POINTER(_XImageHead), ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(_XImageHead)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
        self._x = x
        # Windows vanish between a query and the next request; Xlib's default
        # handler would end this process on the resulting BadWindow.
        self._handler = _ERROR_HANDLER(lambda _d, _e: 0)
        x.XSetErrorHandler(self._handler)
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open X display {display}")
        self._root = x.XDefaultRootWindow(self._dpy)
        self._pid_atom = x.XInternAtom(self._dpy, b"_NET_WM_PID", 0)
        self._wm_check = x.XInternAtom(self._dpy, b"_NET_SUPPORTING_WM_CHECK", 0)

    def close(self):
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self._x.XQueryTree(self._dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                  ctypes.byref(kids), ctypes.byref(count)):
            return []
        out = [kids[i] for i in range(count.value)]
        if kids:
            self._x.XFree(kids)
        return out

    def attributes(self, window):
        attrs = _XWindowAttributes()
        if not self._x.XGetWindowAttributes(self._dpy, window, ctypes.byref(attrs)):
            return None
        return attrs

    def _cardinal(self, window, atom):
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self._x.XGetWindowProperty(
            self._dpy, window, atom, 0, 1, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
            ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        try:
            if status != 0 or not data or count.value < 1 or fmt.value != 32:
                return None
            # Format-32 properties come back as an array of C longs.
            return ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
        finally:
            if data:
                self._x.XFree(data)

    def has_window_manager(self):
        return self._cardinal(self._root, self._wm_check) is not None

    def mapped_windows(self, owned_by):
        """Viewable, non-override-redirect windows at least MIN_WINDOW square
        whose _NET_WM_PID satisfies owned_by; with a window manager the client
        window sits one level below the frame, hence the walk to depth 3."""
        found = []
        stack = [(w, 1) for w in self._children(self._root)]
        while stack:
            window, depth = stack.pop()
            attrs = self.attributes(window)
            if attrs is None or attrs.map_state != _IS_VIEWABLE:
                continue  # nothing below an unviewable window is viewable either
            pid = self._cardinal(window, self._pid_atom)
            if pid is not None:
                if (not attrs.override_redirect and attrs.width >= MIN_WINDOW
                        and attrs.height >= MIN_WINDOW and owned_by(pid)):
                    found.append((window, attrs.width, attrs.height))
                continue
            if depth < 3:
                stack.extend((w, depth + 1) for w in self._children(window))
        return found

    def region(self, window, x, y, size):
        """The (r, g, b) of every pixel in a size x size square, or None."""
        image = self._x.XGetImage(self._dpy, window, x, y, size, size, ~0 & 0xFFFFFFFFFFFFFFFF,
                                  _Z_PIXMAP)
        if not image:
            return None
        try:
            head = image.contents
            masks = head.red_mask, head.green_mask, head.blue_mask
            if (head.bits_per_pixel == 32 and head.byte_order == 0
                    and masks == (0xFF0000, 0xFF00, 0xFF)):
                # The usual 24-bit TrueColor layout: read the rows directly.
                raw = ctypes.string_at(head.data, head.bytes_per_line * size)
                return [(raw[o + 2], raw[o + 1], raw[o])
                        for j in range(size) for o in range(j * head.bytes_per_line,
                                                            j * head.bytes_per_line + 4 * size, 4)]
            out = []
            for j in range(size):
                for i in range(size):
                    p = self._x.XGetPixel(image, i, j)
                    out.append(tuple(_channel(p, m) for m in masks))
            return out
        finally:
            self._x.XDestroyImage(image)


def probe_point(width, height):
    # Below the centred text and clear of any title bar a subject draws itself.
    return max(0, width // 2 - PROBE // 2), max(0, (height * 3) // 4 - PROBE // 2)


def is_page_colour(pixels):
    return all(all(abs(c - t) <= TOLERANCE for c, t in zip(px, PAGE_RGB)) for px in pixels)


# ---------------------------------------------------------------------- /proc


def read_stat(pid):
    """(comm, state, ppid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            raw = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    close = raw.rfind(")")
    fields = raw[close + 2:].split()
    return raw[raw.find("(") + 1:close], fields[0], int(fields[1])


def all_pids():
    return [int(n) for n in os.listdir("/proc") if n.isdigit()]


def environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def has_tag(pid, tag):
    return tag in environ(pid)


def bus_started(pid):
    # dbus-daemon marks the services it activates (and they pass it on to
    # their own helpers): the accessibility bus and the like, which a desktop
    # session already runs and shares among all programs.
    return any(v.startswith(b"DBUS_STARTER_BUS_TYPE=") for v in environ(pid))


def run_processes(root_pid, tag):
    """Every live process of one run: the tree under root_pid, plus anything
    that carries the run's environment tag (helpers that detach from the tree)."""
    parents = {}
    for pid in all_pids():
        st = read_stat(pid)
        if st and st[1] != "Z":
            parents[pid] = st[2]
    children = {}
    for pid, ppid in parents.items():
        children.setdefault(ppid, []).append(pid)
    tree, stack = set(), [root_pid] if root_pid in parents else []
    while stack:
        pid = stack.pop()
        if pid not in tree:
            tree.add(pid)
            stack.extend(children.get(pid, ()))
    needle = f"{TAG_VAR}={tag}".encode()
    tree.update(pid for pid in parents if pid not in tree and has_tag(pid, needle))
    return tree


def descends_from(pid, ancestor):
    for _ in range(64):
        if pid == ancestor:
            return True
        st = read_stat(pid)
        if st is None or st[2] <= 1:
            return False
        pid = st[2]
    return False


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def is_gone(pid):
    st = read_stat(pid)
    return st is None or st[1] in ("Z", "X")


# ------------------------------------------------------------------- serving


class _PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the http.server naming)
        if self.path.endswith("/favicon.ico"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *_args):
        pass


# ----------------------------------------------------------------- the runs


def subject_command(name, args, url, home):
    if name in ("cinevo", "baseline"):
        # The program shows its own loading page; url goes unused.
        return [args.cinevo if name == "cinevo" else args.baseline]
    if name == "minimal":
        return [args.viewer, url]
    if name == "scripted":
        scripts = os.path.join(HERE, "..", "..", "shell", "page", "scripts")
        return ([args.viewer] + [a for flag, file in PAGE_SCRIPTS
                                 for a in (flag, os.path.join(scripts, file))] + [url])
    if name == "surf":
        return ["surf", url]
    if name == "epiphany":
        return epiphany_web_app(url, home)
    return ["chromium", f"--app={url}", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--window-size=1280,800",  # the minimal viewer's size, for equal pixels to paint
            f"--user-data-dir={os.path.join(home, 'chromium-profile')}"]


def epiphany_web_app(url, home):
    """GNOME Web's web-app mode, as its "Install as Web App" sets one up: a profile folder
    named org.gnome.Epiphany.WebApp_<id> holding the app's .desktop file and an empty .app."""
    app_id = "org.gnome.Epiphany.WebApp_" + uuid.uuid4().hex[:40]
    profile = os.path.join(home, app_id)
    os.mkdir(profile)
    command = ["epiphany", "--application-mode", f"--profile={profile}", url]
    with open(os.path.join(profile, app_id + ".desktop"), "w") as f:
        f.write("[Desktop Entry]\nName=Loading Cinevo\nType=Application\nTerminal=false\n"
                f"Exec={' '.join(command)}\nStartupWMClass={app_id}\n")
    open(os.path.join(profile, ".app"), "w").close()
    return command


def subject_env(display, home, tag):
    # Each run gets its own bus (dbus-run-session) and X11, whatever the caller has.
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                        "SESSION_MANAGER")}
    runtime = os.path.join(home, "runtime")
    os.mkdir(runtime, 0o700)
    for var, sub in (("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CONFIG_HOME", "config")):
        os.mkdir(os.path.join(home, sub))
        env[var] = os.path.join(home, sub)
    env.update({
        "HOME": home,
        "XDG_RUNTIME_DIR": runtime,
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "NO_AT_BRIDGE": "1",
        TAG_VAR: tag,
    })
    return env


def terminate(proc, tag, grace):
    """SIGTERM to every process of the run, SIGKILL to what outlives grace."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, grace)):
        pids = run_processes(proc.pid, tag)
        if not pids and proc.poll() is not None:
            return True
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            proc.poll()
            if proc.returncode is not None and all(is_gone(p) for p in pids):
                if not run_processes(proc.pid, tag):
                    return True
            time.sleep(0.02)
    try:
        proc.wait(timeout=1)
    except subprocess.TimeoutExpired:
        return False
    return not run_processes(proc.pid, tag)


def measure(name, args, x, display, url, workdir, label):
    home = tempfile.mkdtemp(prefix=f"{name}-", dir=workdir)
    tag = uuid.uuid4().hex
    env = subject_env(display, home, tag)
    cmd = ["dbus-run-session", "--"] + subject_command(name, args, url, home)
    result = {"t_map": None, "t_paint": None, "pss_mb": None, "procs": None, "bus_mb": None,
              "bus_procs": None, "error": None}
    logfile = open(os.path.join(home, "output.log"), "wb")
    owned = {}

    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, cwd=home, stdin=subprocess.DEVNULL, stdout=logfile,
                            stderr=subprocess.STDOUT, start_new_session=True)

    def owned_by(pid):
        if pid not in owned:
            owned[pid] = descends_from(pid, proc.pid) or has_tag(pid, f"{TAG_VAR}={tag}".encode())
        return owned[pid]

    first_colour = None
    window = None
    try:
        deadline = t0 + args.timeout
        polls, poll_time, cpu_start, poll_cpu = 0, 0.0, time.process_time(), 0.0
        while True:
            started = time.monotonic()
            # Once a window is known, keep probing it alone; walk the tree
            # again only when it is gone or no longer viewable.
            windows = []
            if window is not None:
                attrs = x.attributes(window)
                if attrs is not None and attrs.map_state == _IS_VIEWABLE:
                    windows = [(window, attrs.width, attrs.height)]
            if not windows:
                windows = x.mapped_windows(owned_by)
            now = time.monotonic()
            if windows and result["t_map"] is None:
                result["t_map"] = (now - t0) * 1000
            for candidate, w, h in windows:
                px, py = probe_point(w, h)
                pixels = x.region(candidate, px, py, PROBE)
                if not pixels:
                    continue
                window = candidate
                if first_colour is None:
                    first_colour = pixels[0]
                if is_page_colour(pixels):
                    result["t_paint"] = (time.monotonic() - t0) * 1000
                    break
            polls += 1
            poll_time += time.monotonic() - started
            poll_cpu = time.process_time() - cpu_start
            if result["t_paint"] is not None:
                break
            if proc.poll() is not None:
                result["error"] = f"exited with status {proc.returncode}"
                break
            if now >= deadline:
                result["error"] = ("no mapped window" if result["t_map"] is None
                                   else "page colour never showed") + f" within {args.timeout:g} s"
                break
            time.sleep(args.poll_ms / 1000)

        if result["t_paint"] is not None:
            time.sleep(args.settle)
            harness = {proc.pid}
            pids = run_processes(proc.pid, tag)
            for pid in pids:
                st = read_stat(pid)
                if st and st[0] in HARNESS_COMMS and (pid == proc.pid or st[2] == proc.pid):
                    harness.add(pid)
            services = {p for p in pids - harness if bus_started(p)}
            counted = pids - harness - services
            comms = {p: (read_stat(p) or ("gone",))[0] for p in counted}
            per_process = {p: pss_kb(p) for p in counted}
            result["pss_mb"] = sum(per_process.values()) / 1024
            result["pss_by_comm"] = sorted((comms[p], kb / 1024) for p, kb in per_process.items())
            if args.smaps:
                # Per mapping, to see which libraries or buffers make a difference.
                for p, comm in comms.items():
                    try:
                        shutil.copy(f"/proc/{p}/smaps",
                                    os.path.join(args.smaps, f"{label}-{name}-{comm}-{p}.smaps"))
                    except OSError:
                        pass
            result["procs"] = len(counted)
            result["bus_mb"] = sum(pss_kb(p) for p in services) / 1024
            result["bus_procs"] = len(services)
            if args.shots:
                shot = os.path.join(args.shots, f"{label}-{name}.png")
                subprocess.run(["import", "-display", display, "-window", str(window), shot],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20,
                               check=False)
    finally:
        if not terminate(proc, tag, args.grace):
            log(f"  warning: processes of {name} survived SIGKILL")
        logfile.close()

    if args.verbose:
        if result.get("pss_by_comm"):
            log(f"  {name}: PSS by process: " +
                ", ".join(f"{comm} {mb:.1f} MB" for comm, mb in result["pss_by_comm"]))
        colour = "none" if first_colour is None else "#" + "".join(f"{c:02x}" for c in first_colour)
        log(f"  {name}: {polls} polls of {1000 * poll_time / max(polls, 1):.2f} ms "
            f"({1000 * poll_cpu / max(polls, 1):.2f} ms CPU) on average; "
            f"first colour sampled {colour}")
    if result["error"]:
        with open(os.path.join(home, "output.log"), "rb") as f:
            tail = f.read()[-1500:].decode("utf-8", "replace").strip()
        if tail:
            result["error"] += "; output ends:\n    " + tail.replace("\n", "\n    ")
    shutil.rmtree(home, ignore_errors=True)
    return result


# --------------------------------------------------------------- environment


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, siocgifflags, req)[:18])[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def enter_private_network(args):
    """Re-run inside a network namespace holding only loopback, so that no
    subject (Chromium's background services, the program's start URL) can
    reach beyond this machine. Needs root; a remote DISPLAY stays out of reach."""
    if os.environ.get(NETNS_VAR) == "1":
        bring_loopback_up()
        return True
    if args.no_netns:
        return False
    if os.geteuid() != 0 or not shutil.which("unshare"):
        log("note: not root or no unshare: subjects share the machine's network")
        return False
    display = os.environ.get("DISPLAY", "")
    if display and not display.startswith(":") and not args.xvfb:
        log(f"note: DISPLAY={display} is not local: subjects share the machine's network")
        return False
    try:
        ok = subprocess.run(["unshare", "--net", "true"], timeout=10,
                            stderr=subprocess.DEVNULL).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    if not ok:
        log("note: cannot make a network namespace: subjects share the machine's network")
        return False
    os.environ[NETNS_VAR] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__)]
              + sys.argv[1:])
    return True  # not reached


def start_xvfb(workdir, timeout):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, cwd=workdir,
        stderr=open(os.path.join(workdir, "xvfb.log"), "wb"), start_new_session=True)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + timeout
    try:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_fd], [], [], 0.1)
            if ready:
                chunk = os.read(read_fd, 16)
                if not chunk:
                    break
                number += chunk
    finally:
        os.close(read_fd)
    if not number.strip().isdigit():
        stop(proc, 2)
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.strip().decode()


def start_openbox(display, workdir, x, timeout):
    home = os.path.join(workdir, "openbox-home")
    os.mkdir(home)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    proc = subprocess.Popen(["openbox"], env=env, cwd=home, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if x.has_window_manager():
            return proc
        time.sleep(0.02)
    stop(proc, 2)
    return None


def stop(proc, grace):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


def build_viewer(workdir):
    out = os.path.join(workdir, "cinevo_minimal_viewer")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           capture_output=True, text=True, timeout=60, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(HERE, "minimal_viewer.c")] + flags,
                   timeout=300, check=True)
    return out


# ------------------------------------------------------------------- output


def fmt(value, pattern):
    return "—" if value is None else format(value, pattern)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def report(subjects, results, rounds):
    med = {s: {k: median(r[k] for r in results[s]) for k in ("t_map", "t_paint", "pss_mb",
                                                           "procs")} for s in subjects}
    ok = {s: sum(1 for r in results[s] if r["t_paint"] is not None) for s in subjects}
    print()
    print(f"Medians over {rounds} rounds (times from spawn, PSS summed over the process tree)")
    print()
    head = (f"{'subject':<10}{'ok':>5}{'map ms':>9}{'paint ms':>10}{'PSS MB':>9}{'procs':>7}"
            f"   {'map':>6}{'paint':>7}{'PSS':>6}  (÷minimal)"
            f"   {'map':>6}{'paint':>7}{'PSS':>6}  (÷chromium)")
    print(head)
    print("-" * len(head))
    for s in subjects:
        m = med[s]
        cells = []
        for base in ("minimal", "chromium"):
            b = med.get(base)
            cells.append("".join(
                f"{fmt(ratio(m[k], b[k] if b else None), '.2f'):>{w}}"
                for k, w in (("t_map", 6), ("t_paint", 7), ("pss_mb", 6))))
        print(f"{s:<10}{f'{ok[s]}/{len(results[s])}':>5}{fmt(m['t_map'], '.0f'):>9}"
              f"{fmt(m['t_paint'], '.0f'):>10}{fmt(m['pss_mb'], '.0f'):>9}"
              f"{fmt(m['procs'], '.0f'):>7}   {cells[0]}{'':12}   {cells[1]}")
    print()
    print("Targets")
    ours = med.get("cinevo")
    for what, key, base, limit in (("ours/minimal  map  ", "t_map", "minimal", 1.05),
                                   ("ours/minimal  paint", "t_paint", "minimal", 1.05),
                                   ("ours/minimal  PSS  ", "pss_mb", "minimal", 1.08),
                                   ("ours/chromium map  ", "t_map", "chromium", 0.6),
                                   ("ours/epiphany map  ", "t_map", "epiphany", 1.0)):
        if ours is None:
            print(f"  {what}  not measured (no --cinevo)")
            continue
        r = ratio(ours[key], med[base][key] if base in med else None)
        verdict = "—" if r is None else ("met" if r <= limit else "missed")
        print(f"  {what}  {fmt(r, '.2f'):>5}  (target ≤ {limit:.2f})  {verdict}")
    scripted = med.get("scripted")
    if ours and scripted:
        # What the program costs beyond the page scripts every page must get.
        print()
        print("The program against the viewer with the same page scripts")
        for what, key in (("map  ", "t_map"), ("paint", "t_paint"), ("PSS  ", "pss_mb")):
            print(f"  ours/scripted {what}  {fmt(ratio(ours[key], scripted[key]), '.2f'):>5}")


# --------------------------------------------------------------------- main


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cinevo", help="path to the built program; its subject is skipped without")
    p.add_argument("--baseline", help="another build of the program (an earlier commit's, say), "
                   "measured in the same rounds as the subject \"baseline\"; skipped without")
    p.add_argument("--viewer", help="path to cinevo_minimal_viewer (default: compile it afresh)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--only", help="comma-separated subset of " + ",".join(SUBJECTS))
    p.add_argument("--timeout", type=float, default=20.0, help="seconds per run before it fails")
    p.add_argument("--settle", type=float, default=1.0, help="seconds after paint before PSS")
    p.add_argument("--grace", type=float, default=5.0, help="seconds from SIGTERM to SIGKILL")
    p.add_argument("--gap", type=float, default=0.5, help="pause between runs, seconds")
    p.add_argument("--poll-ms", type=float, default=5.0)
    p.add_argument("--xvfb", action="store_true", help="own Xvfb even when DISPLAY is set")
    p.add_argument("--no-wm", action="store_true", help="do not start openbox on our Xvfb")
    p.add_argument("--no-netns", action="store_true",
                   help="do not isolate the runs in a loopback-only network namespace")
    p.add_argument("--shots", help="directory for a screenshot of each painted window")
    p.add_argument("--smaps", help="directory for /proc/PID/smaps of each counted process, "
                   "taken with the PSS")
    p.add_argument("-v", "--verbose", action="store_true")
    args = p.parse_args()
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    unknown = set((args.only or "").split(",")) - set(SUBJECTS) - {""}
    if unknown:
        p.error("unknown subjects: " + ", ".join(sorted(unknown)))
    return args


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    isolated = enter_private_network(args)

    subjects = [s for s in SUBJECTS if not args.only or s in args.only.split(",")]
    if "cinevo" in subjects and not (args.cinevo and os.access(args.cinevo, os.X_OK)):
        log("note: skipping cinevo: " + (f"{args.cinevo} is not an executable"
                                         if args.cinevo else "no --cinevo given"))
        subjects.remove("cinevo")
    if "baseline" in subjects and not (args.baseline and os.access(args.baseline, os.X_OK)):
        if args.baseline:
            log(f"note: skipping baseline: {args.baseline} is not an executable")
        subjects.remove("baseline")
    for tool, subject in (("surf", "surf"), ("chromium", "chromium"), ("epiphany", "epiphany")):
        if subject in subjects and not shutil.which(tool):
            log(f"note: skipping {subject}: {tool} not found")
            subjects.remove(subject)
    if not shutil.which("dbus-run-session"):
        sys.exit("dbus-run-session not found (package dbus-daemon)")

    workdir = tempfile.mkdtemp(prefix="cinevo-startup-")
    xvfb = openbox = server = x = None
    try:
        if ("minimal" in subjects or "scripted" in subjects) and not args.viewer:
            args.viewer = build_viewer(workdir)
        if args.viewer:
            args.viewer = os.path.abspath(args.viewer)
        if args.cinevo:
            args.cinevo = os.path.abspath(args.cinevo)
        if args.baseline:
            args.baseline = os.path.abspath(args.baseline)
        for folder in (args.shots, args.smaps):
            if folder:
                os.makedirs(folder, exist_ok=True)

        display = os.environ.get("DISPLAY")
        if args.xvfb or not display or isolated and not display.startswith(":"):
            xvfb, display = start_xvfb(workdir, 20)
            x = X(display)
            if not args.no_wm and shutil.which("openbox"):
                openbox = start_openbox(display, workdir, x, 10)
                if openbox is None:
                    log("note: openbox did not start; running without a window manager")
        else:
            x = X(display)
        wm = "openbox" if openbox else ("none" if xvfb else "the display's own")

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _PageHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]

        log(f"display {display} ({'own Xvfb' if xvfb else 'existing'}), window manager: {wm}, "
            f"network: {'loopback only' if isolated else 'shared'}; subjects: "
            + ", ".join(subjects))
        results = {s: [] for s in subjects}
        for rnd in range(args.rounds):
            # Rotate the order so that no subject always runs first in a round.
            order = subjects[rnd % len(subjects):] + subjects[:rnd % len(subjects)]
            for name in order:
                url = f"http://127.0.0.1:{port}/r{rnd + 1}/{name}/"
                r = measure(name, args, x, display, url, workdir, f"r{rnd + 1}")
                results[name].append(r)
                if r["error"]:
                    log(f"round {rnd + 1}/{args.rounds}  {name:<9} FAILED: {r['error']}")
                else:
                    log(f"round {rnd + 1}/{args.rounds}  {name:<9} map {r['t_map']:6.0f} ms  "
                        f"paint {r['t_paint']:6.0f} ms  PSS {r['pss_mb']:6.1f} MB "
                        f"({r['procs']} processes; not counted: {r['bus_mb']:.1f} MB in "
                        f"{r['bus_procs']} bus-started services)")
                time.sleep(args.gap)
        report(subjects, results, args.rounds)
    finally:
        if server:
            server.shutdown()
            server.server_close()
        if x:
            x.close()
        stop(openbox, 5)
        stop(xvfb, 5)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
