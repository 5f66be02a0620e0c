"""The program as a native Wayland client under a headless sway: its own frame and no
compositor frame, moving by the bar, close to the tray and back, a second launch, SIGTERM.

sway refuses to run as root, so it runs as the unprivileged user "nobody" in a runtime folder
of its own; the program (root) reaches it through an absolute WAYLAND_DISPLAY. Pointer input
comes from a virtual pointer (the wlr virtual-pointer protocol, spoken here over the socket),
screenshots from grim, geometry from swaymsg. A screenshot of every step is kept with the
test's artifacts.
"""

import json
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from . import harness
from .harness import E2ETestCase, Image, wait_until
from .test_sni import NO_TRAY_LINE, assert_no_toolkit_complaints

OUTPUT_W, OUTPUT_H = 1920, 1080
BACKGROUND_RGB = (0x20, 0x20, 0x20)
SWAY_CONFIG = f"""xwayland disable
output HEADLESS-1 resolution {OUTPUT_W}x{OUTPUT_H} position 0 0 bg #202020 solid_color
default_border normal 4
default_floating_border normal 4
for_window [app_id="cinevo"] floating enable
focus_follows_mouse no
"""
BTN_LEFT = 0x110
UNPRIVILEGED = "nobody"


class VirtualPointer:
    """A pointer device made over the Wayland wire protocol (zwlr_virtual_pointer_v1):
    absolute motion over the whole output and the left button."""

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(socket_path)
        self.buf = b""
        self.next_id = 2
        self.globals = {}
        self.registry = self._new_id()
        self._send(1, 1, self._u32(self.registry))  # wl_display.get_registry
        self.roundtrip()
        name = self.globals.get("zwlr_virtual_pointer_manager_v1")
        if name is None:
            raise RuntimeError("the compositor offers no virtual pointer")
        iface = "zwlr_virtual_pointer_manager_v1"
        manager = self._new_id()
        self._send(self.registry, 0, self._u32(name) + self._string(iface) + self._u32(1)
                   + self._u32(manager))  # wl_registry.bind
        self.pointer = self._new_id()
        self._send(manager, 0, self._u32(0) + self._u32(self.pointer))  # no seat: the default
        self.roundtrip()

    @staticmethod
    def _u32(v):
        return struct.pack("<I", v & 0xFFFFFFFF)

    @classmethod
    def _string(cls, s):
        data = s.encode() + b"\0"
        return cls._u32(len(data)) + data + b"\0" * (-len(data) % 4)

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def _send(self, obj, opcode, payload):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def _events(self):
        while True:
            while len(self.buf) < 8:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise RuntimeError("the compositor closed the connection")
                self.buf += chunk
            obj, word = struct.unpack("<II", self.buf[:8])
            size, opcode = word >> 16, word & 0xFFFF
            while len(self.buf) < size:
                self.buf += self.sock.recv(4096)
            payload, self.buf = self.buf[8:size], self.buf[size:]
            yield obj, opcode, payload

    def roundtrip(self):
        callback = self._new_id()
        self._send(1, 0, self._u32(callback))  # wl_display.sync
        for obj, opcode, payload in self._events():
            if obj == 1 and opcode == 0:
                raise RuntimeError(f"Wayland protocol error: {payload!r}")
            if obj == self.registry and opcode == 0:
                name, length = struct.unpack("<II", payload[:8])
                self.globals[payload[8:8 + length - 1].decode()] = name
            if obj == callback:
                return

    def _time(self):
        return int(time.monotonic() * 1000)

    def move_to(self, x, y):
        self._send(self.pointer, 1, b"".join(self._u32(v) for v in (
            self._time(), x, y, OUTPUT_W, OUTPUT_H)))
        self._send(self.pointer, 4, b"")  # frame
        self.roundtrip()

    def button(self, pressed):
        self._send(self.pointer, 2, b"".join(self._u32(v) for v in (
            self._time(), BTN_LEFT, 1 if pressed else 0)))
        self._send(self.pointer, 4, b"")
        self.roundtrip()

    def close(self):
        self.sock.close()


class Sway:
    """A headless sway of the test's own, run as an unprivileged user."""

    def __init__(self, env):
        for tool in ("sway", "swaymsg", "grim"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed (tools/install-deps.sh)")
        try:
            user = pwd.getpwnam(UNPRIVILEGED)
        except KeyError:
            raise unittest.SkipTest(f"no user {UNPRIVILEGED!r} to run sway as") from None
        self.env = env
        self.root = Path(tempfile.mkdtemp(prefix="cinevo-sway-"))
        os.chmod(self.root, 0o755)
        self.runtime = self.root / "runtime"
        self.runtime.mkdir(mode=0o700)
        os.chown(self.runtime, user.pw_uid, user.pw_gid)
        config = self.root / "config"
        config.write_text(SWAY_CONFIG)
        os.chmod(config, 0o644)
        sway_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.root),
            "XDG_RUNTIME_DIR": str(self.runtime), "WLR_BACKENDS": "headless",
            "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1",
            harness.TAG_VAR: env.tag,
        }
        self.log_path = env.artifacts / "sway.log"
        as_root = os.geteuid() == 0
        with open(self.log_path, "wb") as log:
            self.proc = harness.spawn(
                ["sway", "-c", str(config)], sway_env, stdout=log, stderr=log,
                **({"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
                   if as_root else {}))
        env.popens.append(self.proc)

        def sockets():
            if self.proc.poll() is not None:
                raise unittest.SkipTest("sway cannot run here: " + self.log_tail())
            ipc = list(self.runtime.glob("sway-ipc.*.sock"))
            wl = [p for p in self.runtime.glob("wayland-*") if not p.name.endswith(".lock")]
            return (ipc[0], wl[0]) if ipc and wl else None
        self.ipc, self.wayland = wait_until("sway's sockets", sockets)
        wait_until("the headless output", lambda: self.outputs())
        self.pointer = VirtualPointer(str(self.wayland))

    def log_tail(self):
        try:
            return self.log_path.read_text(errors="replace")[-2000:]
        except OSError:
            return ""

    def close(self):
        try:
            self.pointer.close()
        except Exception:  # best effort at teardown
            pass
        shutil.rmtree(self.root, ignore_errors=True)

    def client_env(self):
        return {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": str(self.wayland)}

    def msg(self, *args):
        out = harness.run(["swaymsg", "-s", str(self.ipc), *args], env=self.env.process_env())
        return json.loads(out) if out.strip().startswith(("{", "[")) else out

    def outputs(self):
        return [o for o in self.msg("-t", "get_outputs") if o.get("active")]

    def views(self, app_id="cinevo"):
        """The compositor's mapped windows of `app_id`."""
        found = []

        def walk(node):
            if node.get("app_id") == app_id:
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(self.msg("-t", "get_tree"))
        return found

    def view(self):
        return wait_until("the program's window in sway", lambda: self.views())[0]

    def screenshot(self):
        blob = subprocess.run(["grim", "-t", "ppm", "-"], env={
            **self.env.process_env(), **self.client_env()}, capture_output=True, timeout=30,
            check=True).stdout
        return Image.from_ppm(blob)

    def shot(self, label):
        img = self.screenshot()
        img.save_png(self.env.artifacts / f"{label}.png")
        return img


class Wayland(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.sway = Sway(self.env)
        self.addCleanup(self.sway.close)
        self.env.extra_env.update(self.sway.client_env())

    def drag(self, x, y, dx, dy, steps=10):
        """Presses at (x, y), moves by (dx, dy) and releases. The program starts the
        compositor's move only once the pointer has travelled, and the compositor takes it
        only while the button is down, so the release waits until the window follows."""
        pointer = self.sway.pointer
        start = self.sway.view()["rect"]
        pointer.move_to(x, y)
        pointer.button(True)
        for i in range(1, steps + 1):
            time.sleep(0.05)  # paced like a hand, so that the program sees the motion
            pointer.move_to(x + dx * i // steps, y + dy * i // steps)
        try:
            wait_until("the window to follow the pointer", lambda: (
                self.sway.view()["rect"]["x"] != start["x"]), timeout=5)
            pointer.move_to(x + dx + 1, y + dy + 1)
            pointer.move_to(x + dx, y + dy)
        finally:
            pointer.button(False)

    def shown(self, label):
        """Waits for the window to be mapped and painted (the loading page in its middle),
        keeps a screenshot, and returns the compositor's view of it and the picture."""
        def painted():
            view = self.sway.view()
            r = view["rect"]
            img = self.sway.screenshot()
            middle = img.pixel(r["x"] + r["width"] // 2, r["y"] + r["height"] // 2)
            return (view, img) if harness.close(middle, harness.LOADING_RGB) else None
        view, img = wait_until(f"the window painted ({label})", painted)
        img.save_png(self.env.artifacts / f"{label}.png")
        return view, img

    def click(self, x, y):
        self.sway.pointer.move_to(x, y)
        self.sway.pointer.button(True)
        self.sway.pointer.button(False)

    def test_frameless_window_moves_hides_to_tray_and_comes_back(self):
        sway = self.sway
        p = self.env.launch()
        tray = p.tray()
        view, img = self.shown("1-started")
        rect = view["rect"]
        self.assertEqual((rect["width"], rect["height"]), (harness.WIDTH, harness.HEIGHT), view)
        # "csd" once sway has the announcement, "none" for a window that needs no border.
        self.assertIn(view["border"], ("csd", "none"), view)
        self.assertEqual(view["deco_rect"]["height"], 0, view)
        # Nothing of the compositor's around the window: its background right outside every
        # edge, the program's own bar right inside the top.
        x, y, w, h = rect["x"], rect["y"], rect["width"], rect["height"]
        for px, py in ((x + w // 2, y - 2), (x - 2, y + h // 2), (x + w + 1, y + h // 2),
                       (x + w // 2, y + h + 1)):
            self.assertTrue(harness.close(img.pixel(px, py), BACKGROUND_RGB, 4),
                            f"a frame at {px},{py}: {img.pixel(px, py)}")
        bar = img.crop(x + 8, y + 2, w - 4 * harness.BUTTON_WIDTH - 16,
                                     harness.BAR_HEIGHT - 4)
        self.assertGreater(bar.fraction(harness.BAR_LIGHT_RGB), 0.95, "no bar at the top")

        # Dragging the bar's filler moves the window.
        self.drag(x + 200, y + harness.BAR_HEIGHT // 2, 150, 90)
        moved = wait_until("the window moved", lambda: (
            lambda r: r if (r["x"], r["y"]) != (x, y) else None)(sway.view()["rect"]))
        sway.shot("2-moved")
        # The compositor follows the pointer from where the move began, a few pixels into the
        # drag (after the drag threshold), so the window travels a little less than the pointer.
        self.assertTrue(x + 75 <= moved["x"] <= x + 150 and y + 45 <= moved["y"] <= y + 90,
                        f"moved from {x},{y} to {moved}")

        # The compositor's close hides the window into the tray.
        sway.msg('[app_id="cinevo"] kill')
        wait_until("the window hidden", lambda: not sway.views())
        sway.shot("3-hidden")
        self.assertTrue(p.running())
        self.assertTrue(tray.registered())

        tray.click("Show Cinevo")
        back, _img = self.shown("4-shown-by-tray")
        self.assertEqual((back["rect"]["width"], back["rect"]["height"]),
                         (harness.WIDTH, harness.HEIGHT))

        # Minimised by its own bar, then brought back by Show: mapped anew.
        r = back["rect"]
        self.click(r["x"] + r["width"] - 3 * harness.BUTTON_WIDTH + harness.BUTTON_WIDTH // 2,
                   r["y"] + harness.BAR_HEIGHT // 2)
        sway.shot("5-minimised")
        tray.click("Show Cinevo")
        again, _img = self.shown("6-shown-after-minimise")
        self.assertEqual(again["rect"]["width"], harness.WIDTH)

        # Hidden again; a second launch exits 0 and shows the first copy.
        sway.msg('[app_id="cinevo"] kill')
        wait_until("the window hidden", lambda: not sway.views())
        second = self.env.launch()
        self.assertEqual(second.wait_exit(), 0, second.stderr())
        self.shown("7-shown-by-second-launch")

        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0, p.stderr())
        wait_until("the window gone", lambda: not sway.views())
        sway.shot("8-ended")
        self.assertNotIn(NO_TRAY_LINE, p.stderr())
        for program in (p, second):
            assert_no_toolkit_complaints(self, program)
