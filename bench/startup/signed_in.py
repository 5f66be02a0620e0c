#!/usr/bin/env python3
"""What the user waits for: the signed-in service page, in the program and in the two
browsers that can show it as an application window (Chromium's app mode, GNOME Web's web-app
mode), each started again with a warm profile of its own that is signed in to the stand-in
service. With --chain N: the memory of a long life instead, USS per navigation over N
navigations between two service pages, for the program, the viewer with the program's page
scripts and Chromium.

Runs as root, like the end-to-end tests: the stand-in service in a private network and mount
namespace and an own Xvfb with openbox, made by the end-to-end harness
(tests/e2e/harness.py). Figures only; nothing is asserted.
"""

import argparse
import importlib.util
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]

SIGNED_IN = ("cinevo", "chromium", "epiphany")
VIEWERS = ("minimal", "scripted")  # with --viewer: the engine alone, and with the page scripts
CHAINED = ("cinevo", "scripted", "chromium")
PROBE = 6          # side of the square sampled for the signed-in page, in pixels
TOLERANCE = 2
POLL_S = 0.005


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def say(*parts):
    print(*parts, flush=True)


def signed_in_point(width, height):
    """The file list page's own colour in the gutter between the list and its buttons,
    halfway down: the same point of the window in every subject (the program's 28-px bar and a
    browser's own title bar both leave it inside the gutter). No page shown before the signed-in
    one has this colour there."""
    return int(0.64 * width) - PROBE // 2, height // 2 - PROBE // 2


def close_to(pixels, rgb):
    return bool(pixels) and all(all(abs(c - t) <= TOLERANCE for c, t in zip(px, rgb))
                                for px in pixels)


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


def spki_hash(cert):
    """base64 SHA-256 of the certificate's public key, as --ignore-certificate-errors-spki-list
    takes it: Chromium on Linux trusts its own store, not the bind-mounted CA bundle, so it is
    told to accept exactly the stand-in's key and nothing else."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"],
                         capture_output=True, check=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub,
                         capture_output=True, check=True, timeout=30).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            capture_output=True, check=True, timeout=30).stdout
    return subprocess.run(["openssl", "base64"], input=digest, capture_output=True, check=True,
                          timeout=30).stdout.decode().strip()


class Subject:
    """One program with a profile (its own test environment) kept over every round."""

    def __init__(self, bench, name):
        self.bench, self.name = bench, name
        # Another build of the program, measured beside it, is the program in every other way.
        self.kind = "cinevo" if name == "baseline" else name
        h = bench.h
        self.env = h.TestEnv(f"{bench.label}-{name}")
        self.env.extra_env["GTK_THEME"] = "Adwaita"
        self.profile = self.env.root / "profile"
        self.profile.mkdir()
        self.app_id = None
        if name == "chromium":
            # "Continue where you left off": the profile keeps session cookies over a restart.
            (self.profile / "Default").mkdir()
            (self.profile / "Default" / "Preferences").write_text(
                json.dumps({"session": {"restore_on_startup": 1}}))
        if name == "epiphany":
            self.app_id = "org.gnome.Epiphany.WebApp_cinevobench" + name
            (self.profile / self.app_id).mkdir()

    def command(self, url):
        b = self.bench
        if self.name == "cinevo":
            return [b.args.cinevo]
        if self.name == "baseline":
            return [b.args.baseline]
        if self.name in VIEWERS:
            cmd = [b.args.viewer]
            if not b.args.chain:
                cmd += ["--cookies", str(self.profile / "cookies.sqlite")]
            if self.name == "scripted":
                scripts = REPO / "shell" / "page" / "scripts"
                cmd += ["--script", str(scripts / "font_fix.js"),
                        "--script", str(scripts / "toolbar_hide.js"),
                        "--top-script", str(scripts / "window_chrome.js")]
            return cmd + [url]
        if self.name == "chromium":
            cmd = ["chromium", f"--app={url}", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--password-store=basic", "--window-size=1280,800",
                   f"--ignore-certificate-errors-spki-list={b.spki}",
                   f"--user-data-dir={self.profile}"]
            return cmd + (["--no-sandbox"] if os.geteuid() == 0 else [])
        # GNOME Web's web-app mode, as "Install as Web App" sets one up.
        profile = self.profile / self.app_id
        cmd = ["epiphany", "--application-mode", f"--profile={profile}", url]
        desktop = profile / (self.app_id + ".desktop")
        if not desktop.exists():
            desktop.write_text("[Desktop Entry]\nName=Halden Cloud\nType=Application\n"
                               f"Terminal=false\nExec={' '.join(cmd)}\n"
                               f"StartupWMClass={self.app_id}\n")
            (profile / ".app").touch()
        return cmd

    def spawn(self, url):
        env = self.env.process_env()
        env.update(self.env.extra_env)
        return Launch(self, self.command(url), env)


class Launch:
    """One start of a subject: its process group, stderr lines with their arrival times."""

    def __init__(self, subject, cmd, env):
        self.subject = subject
        self.lines = []  # (seconds from spawn, line)
        self.tag = uuid.uuid4().hex
        env = dict(env, **{subject.bench.rb.TAG_VAR: self.tag})
        self.t0_wall = time.time()
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=env, cwd=subject.env.root,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append((time.monotonic() - self.t0,
                               raw.decode("utf-8", "replace").rstrip("\n")))

    def owned(self, pid):
        return pid == self.proc.pid or self.subject.bench.rb.descends_from(pid, self.proc.pid)

    def line_time(self, text):
        return next((t * 1000 for t, line in list(self.lines) if text in line), None)

    def pids(self):
        # The tree, and helpers that left it (a sandbox's new session) by the launch's tag.
        return self.subject.bench.rb.run_processes(self.proc.pid, self.tag)

    def close(self, window, grace=15.0):
        """A browser is closed as a user closes it, by its window: it then writes its cookie
        store (on SIGTERM Chromium saves none of the run's cookies). The program closes to the
        tray instead, so it is ended."""
        if window and self.subject.kind != "cinevo":
            self.subject.env.x.wm_close(window[0])
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                say(f"  note: {self.subject.name} did not exit within {grace:g} s of its window "
                    "closing")
        self.end()

    def end(self, grace=10.0):
        """SIGTERM to the main process alone (a browser whose helpers die first may not get to
        write its cookie store), then to every process of the launch, SIGKILL after grace."""
        try:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=grace)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        if not self.subject.bench.rb.terminate(self.proc, self.tag, grace):
            say(f"  warning: processes of {self.subject.name} survived SIGKILL")
        self.reader.join(timeout=2)


class Bench:
    def __init__(self, args, h, rb, label):
        self.args, self.h, self.rb, self.label = args, h, rb, label
        self.s = h.standin
        self.host_env = h.TestEnv(f"{label}-standin")
        self.service = self.host_env.start_standin(*(["--chain"] if args.chain else []))
        self.spki = spki_hash(h.Session.get().certs["cert"])
        self.x = rb.X(h.Session.get().display)
        self.url = f"https://{h.hosts.GLOBAL_WEB_HOST}/"
        self.log_offset = 0

    def close(self):
        self.x.close()
        self.host_env.close()

    def service_requests_since(self, t_wall):
        return [r for r in self.h.read_jsonl(self.service.log_path)
                if r["time"] >= t_wall and r["host"] in self.h.hosts.SERVICE_HOSTS]

    def window_of(self, launch):
        found = self.x.mapped_windows(launch.owned)
        return max(found, key=lambda w: w[1] * w[2]) if found else None

    def wait(self, what, probe, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = probe()
            if got:
                return got
            time.sleep(0.05)
        raise self.h.WaitTimeout(f"{what} within {timeout:g} s")

    def shows(self, launch, colour, share):
        win = self.window_of(launch)
        if not win:
            return False
        return self._fraction(win, colour) >= share

    def shows_files(self, launch):
        """The file list page, seen where the rounds look for it: a viewer without the
        program's toolbar hide shows the service's toolbar, which moves the page down over
        most of the points that `shows` samples."""
        win = self.window_of(launch)
        if not win:
            return False
        wid, w, h = win
        px, py = signed_in_point(w, h)
        return close_to(self.x.region(wid, px, py, PROBE), self.s.rgb(self.s.FILES_COLOUR))

    def _fraction(self, win, colour):
        wid, w, h = win
        rgb = self.s.rgb(colour)
        hits = total = 0
        for fx in (0.1, 0.3, 0.5, 0.7, 0.9):
            for fy in (0.2, 0.4, 0.6, 0.8, 0.95):
                px = self.x.region(wid, int(fx * w), int(fy * h), 1)
                total += 1
                hits += bool(px) and close_to(px, rgb)
        return hits / total

    # -- signing each subject in once

    def sign_in(self, subject):
        s = self.s
        if subject.kind == "cinevo":
            # Its start URL is fixed: from the start page, as a user does.
            launch = subject.spawn(self.url)
            self.wait("the start page", lambda: self.shows(launch, s.HOME_COLOUR, 0.3), 40)
            self.click(launch, "sign-in", bar=28)
        else:
            # Chromium's profile keeps the session cookie over a restart; the others need
            # "Remember me", which gives it an expiry.
            query = "?next=/files" + ("&remember=1" if subject.name != "chromium" else "")
            launch = subject.spawn(self.url.rstrip("/") + s.SIGN_IN_PATH + query)
        bar = 28 if subject.kind == "cinevo" else 0
        self.wait(f"{subject.name}'s sign-in form",
                  lambda: self.shows(launch, s.SIGN_IN_PAGE_COLOUR, 0.3), 40)
        self.click(launch, "submit", bar=bar)
        self.wait(f"{subject.name}'s file list", lambda: self.shows_files(launch), 40)
        if subject.kind == "cinevo":
            cookies = subject.env.app_data / "cookies.json"

            def saved():
                try:
                    names = {c["name"] for c in json.loads(cookies.read_text())}
                except (OSError, ValueError, KeyError, TypeError):
                    return False
                return s.SESSION_COOKIE in names
            self.wait("the sign-in in cookies.json", saved, 20)
        launch.close(self.window_of(launch))

    def click(self, launch, target, bar):
        wid, w, h = self.window_of(launch)
        x, y = self.s.target_centre(target, w, h, bar=bar)
        launch.subject.env.x.click(wid, x, y)

    def trace(self, launch):
        """The launch's stderr lines and every request the stand-in logged for it, in ms from
        spawn, in the order they happened."""
        events = [(t * 1000, "stderr  " + line) for t, line in list(launch.lines)]
        for r in self.h.read_jsonl(self.service.log_path):
            if r["time"] >= launch.t0_wall:
                events.append(((r["time"] - launch.t0_wall) * 1000,
                               f"request {r['method']} https://{r['host']}{r['path']} "
                               f"{r['status']}"))
        return sorted(events)

    # -- one measured start

    def measure(self, subject):
        rb = self.rb
        r = {"map": None, "loading": None, "cookies": None, "request": None, "signed_in": None,
             "error": None}
        launch = subject.spawn(self.url)
        window = None
        try:
            deadline = launch.t0 + self.args.timeout
            while time.monotonic() < deadline and r["signed_in"] is None:
                if window is None:
                    win = self.window_of(launch)
                    if win:
                        window = win
                        r["map"] = (time.monotonic() - launch.t0) * 1000
                if window is not None:
                    wid, w, h = window
                    now = time.monotonic()
                    if subject.kind == "cinevo" and r["loading"] is None:
                        px, py = rb.probe_point(w, h)
                        if rb.is_page_colour(self.x.region(wid, px, py, rb.PROBE) or []):
                            r["loading"] = (now - launch.t0) * 1000
                    px, py = signed_in_point(w, h)
                    if close_to(self.x.region(wid, px, py, PROBE), self.s.rgb(self.s.FILES_COLOUR)):
                        r["signed_in"] = (now - launch.t0) * 1000
                    attrs = self.x.attributes(wid)
                    if attrs is None or attrs.map_state != rb._IS_VIEWABLE:
                        window = None
                if launch.proc.poll() is not None:
                    r["error"] = f"exited with status {launch.proc.returncode}"
                    break
                time.sleep(POLL_S)
            if r["signed_in"] is None and not r["error"]:
                r["error"] = f"no signed-in page within {self.args.timeout:g} s"
            time.sleep(0.3)  # the stand-in's log has its last lines
            requests = self.service_requests_since(launch.t0_wall)
            if self.args.trace:
                r["trace"] = self.trace(launch)
            if requests:
                r["request"] = (requests[0]["time"] - launch.t0_wall) * 1000
                r["first"] = requests[0]["path"]
            r["tail"] = [line for _, line in launch.lines[-5:]]
            if subject.kind == "cinevo":
                r["cookies"] = launch.line_time("[cookies] applied")
                r["stderr"] = [line for _, line in launch.lines if "[cookies]" in line]
        finally:
            launch.close(self.window_of(launch))
        return r


# ------------------------------------------------------------------- signed-in


KEYS = (("map", "window mapped"), ("loading", "loading page painted"),
        ("cookies", "cookies applied"), ("request", "first request"),
        ("signed_in", "signed-in page painted"))


def run_signed_in(bench, names):
    args = bench.args
    subjects = [Subject(bench, n) for n in names]
    try:
        say("signing each subject in once (its profile is kept for every round):")
        for subject in subjects:
            bench.sign_in(subject)
            say(f"  {subject.name}: signed in")
        say("  chromium: its profile is set to continue where it left off, which keeps the "
            "session cookie over a restart;")
        say("  epiphany: signed in with \"Remember me\", which gives the session cookie an "
            "expiry;")
        say("  cinevo: keeps its sign-in by itself (cookies.json).")
        if any(s.name in VIEWERS for s in subjects):
            say("  minimal, scripted: the minimal WebKitGTK viewer, without and with the "
                "program's page scripts, loading the service's URL at once (no loading page, no "
                "restore), its cookies kept in SQLite, signed in with \"Remember me\": what the "
                "engine alone takes.")
        results = {s.name: [] for s in subjects}
        for rnd in range(args.rounds):
            k = rnd % len(subjects)
            for subject in subjects[k:] + subjects[:k]:
                r = bench.measure(subject)
                results[subject.name].append(r)
                cells = "  ".join(f"{label.split()[0]} {r[key]:5.0f}" for key, label in KEYS
                                  if r[key] is not None)
                say(f"round {rnd + 1}/{args.rounds} {subject.name:<9} "
                    + (f"FAILED: {r['error']}; " if r["error"] else "") + cells
                    + (f"  (first request {r['first']})" if r.get("first") else ""))
                if args.verbose and r.get("stderr"):
                    say("    " + " | ".join(r["stderr"]))
                for t, event in r.get("trace", []):
                    say(f"    {t:7.1f}  {event}")
                if r["error"] and r.get("tail"):
                    say("    stderr ends: " + " | ".join(r["tail"]))
                time.sleep(args.gap)
        report_signed_in(results)
    finally:
        for subject in subjects:
            subject.env.close()


def report_signed_in(results):
    say()
    say("Medians (min–max) in ms from spawn; painted = the file list page's colour at a fixed "
        "point of the window")
    head = f"{'':<24}" + "".join(f"{n:>22}" for n in results)
    say(head)
    say("-" * len(head))
    med = {}
    for key, label in KEYS:
        row = f"{label:<24}"
        for name, rs in results.items():
            m, lo, hi = spread(r[key] for r in rs)
            med[(name, key)] = m
            row += f"{'—' if m is None else f'{m:.0f} ({lo:.0f}–{hi:.0f})':>22}"
        say(row)
    say()
    pairs = [("cinevo", b) for b in ("baseline", "chromium", "epiphany") + VIEWERS]
    # The engine's own floor against Chromium: a WebKitGTK program that does nothing else.
    pairs += [(v, "chromium") for v in VIEWERS]
    for name, base in pairs:
        if base not in results or name not in results:
            continue
        row = f"{name} ÷ {base:<{22 - len(name)}}"
        for key, _ in (KEYS[0], KEYS[3], KEYS[4]):
            a, b = med[(name, key)], med[(base, key)]
            row += f"  {key} {'—' if not a or not b else f'{a / b:.2f}'}"
        paired = [a["signed_in"] / b["signed_in"]
                  for a, b in zip(results[name], results[base])
                  if a["signed_in"] and b["signed_in"]]
        if paired:
            row += f"   signed-in paired per round {statistics.median(paired):.2f}"
        say(row)
    say()
    say("targets: signed-in page painted ≤ 0.95× Chromium's, ≤ 0.75× GNOME Web's")


# ------------------------------------------------------------------- chain


def uss_kb(pid):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except (OSError, ValueError):
        return None
    return total


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def content_pids(launch):
    """The web content processes: WebKit's web process, Chromium's renderers."""
    rb = launch.subject.bench.rb
    out = []
    for pid in launch.pids():
        st = rb.read_stat(pid)
        if not st:
            continue
        if st[0] == "WebKitWebProces" or b"--type=renderer" in b" ".join(cmdline(pid)):
            out.append(pid)
    return out


def slope(points):
    """Least-squares KB per navigation over (navigation, KB) points."""
    if len(points) < 2:
        return None
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    return None if sxx == 0 else sum((p[0] - mx) * (p[1] - my) for p in points) / sxx


def chain_one(bench, subject, count):
    """USS of the content processes and of the whole process group after each navigation."""
    launch = subject.spawn(bench.url)
    chain_paths = {bench.s.HOME_PATH, bench.s.DEEP_PATH}
    samples = []  # (navigation, content KB, all KB, content processes)
    try:
        deadline = time.monotonic() + bench.args.timeout + count * 1.5
        seen = 0
        while seen <= count and time.monotonic() < deadline:
            reqs = [r for r in bench.service_requests_since(launch.t0_wall)
                    if r["path"] in chain_paths]
            if len(reqs) > seen:
                # Read as the next navigation starts: the page navigation `seen` brought has
                # loaded and sat for the stand-in's pause, and the next one has no document yet.
                seen = len(reqs)
                pids = content_pids(launch)
                content = sum(uss_kb(p) or 0 for p in pids)
                total = sum(uss_kb(p) or 0 for p in launch.pids())
                samples.append((seen - 1, content, total, len(pids)))
            if launch.proc.poll() is not None:
                break
            time.sleep(0.02)
    finally:
        launch.end()
    return samples


def run_chain(bench, names):
    args = bench.args
    subjects = [Subject(bench, n) for n in names]
    series = {}
    try:
        for subject in subjects:
            say(f"{subject.name}: {args.chain} navigations between {bench.s.HOME_PATH} and "
                f"{bench.s.DEEP_PATH} ...")
            series[subject.name] = chain_one(bench, subject, args.chain)
    finally:
        for subject in subjects:
            subject.env.close()
    say()
    say("USS of the web content processes in MB after navigation n (the whole program's in "
        "brackets; ×how many content processes)")
    marks = sorted({1, 10, 50, 100, 150, 200, 250, args.chain})
    say(f"{'n':>6}" + "".join(f"{n:>22}" for n in series))
    for m in marks:
        row = f"{m:>6}"
        for samples in series.values():
            hit = next((s for s in samples if s[0] >= m), None)
            row += f"{'—' if hit is None else f'{hit[1] / 1024:.1f} ({hit[2] / 1024:.1f}) ×{hit[3]}':>22}"
        say(row)
    say()
    say("growth per navigation: the median of the first ten samples against that of the last "
        "ten (content processes, whole program); then, content / whole in KB per navigation, the "
        "median of the last 50 against that of navigations 26–75, and least squares over all "
        "navigations and over the second half")
    half = args.chain // 2
    for name, samples in series.items():
        samples = [p for p in samples if p[0] >= 1]
        got = len(samples)
        parts = []
        if len(samples) >= 20:
            # From the start of the chain to its end: the median of the first ten against
            # that of the last ten, so that one sample caught mid-collection does not decide.
            first, last = samples[:10], samples[-10:]
            span = statistics.median(p[0] for p in last) - statistics.median(p[0] for p in first)
            for col, label in ((1, "content"), (2, "whole")):
                a = statistics.median(p[col] for p in first)
                z = statistics.median(p[col] for p in last)
                parts.append(f"{label} {a / 1024:.1f} → {z / 1024:.1f} MB, {(z - a) / span:.1f} KB/nav")
        early = [p for p in samples if 26 <= p[0] <= 75]
        late = samples[-50:]
        if early and late and late[0][0] > early[-1][0]:
            span = statistics.median(p[0] for p in late) - statistics.median(p[0] for p in early)
            c = (statistics.median(p[1] for p in late) - statistics.median(p[1] for p in early))
            t = (statistics.median(p[2] for p in late) - statistics.median(p[2] for p in early))
            parts.append(f"medians: {c / span:.1f} / {t / span:.1f}")
        for label, pts in (("all", samples), (f"after {half}", [p for p in samples
                                                                      if p[0] > half])):
            c = slope([(p[0], p[1]) for p in pts])
            t = slope([(p[0], p[2]) for p in pts])
            parts.append(f"{label}: {'—' if c is None else f'{c:.1f}'} / "
                         f"{'—' if t is None else f'{t:.1f}'}")
        say(f"  {name:<9} {got} navigations seen;  " + ";  ".join(parts))
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("subject,navigation,content_kb,total_kb,content_processes\n")
            for name, samples in series.items():
                for n, a, b, k in samples:
                    f.write(f"{name},{n},{a},{b},{k}\n")
        say(f"every sample: {args.csv}")


# ------------------------------------------------------------------- main


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cinevo", required=True, help="the built program (build/app/cinevo)")
    p.add_argument("--baseline",
                   help="another build of the program (an earlier commit's), measured beside "
                        "it as the subject 'baseline'")
    p.add_argument("--viewer", help="cinevo_minimal_viewer: the 'scripted' subject of --chain; "
                                    "without --chain, adds 'minimal' and 'scripted'")
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--only", help="comma-separated subjects")
    p.add_argument("--chain", type=int, default=0,
                   help="instead: N navigations between two service pages, USS per navigation")
    p.add_argument("--csv", help="--chain: write every sample here")
    p.add_argument("--timeout", type=float, default=20.0)
    p.add_argument("--gap", type=float, default=0.5)
    p.add_argument("-v", "--verbose", action="store_true")
    p.add_argument("--trace", action="store_true",
                   help="list each start's stderr lines and the stand-in's requests in ms "
                        "from spawn")
    args = p.parse_args()
    args.cinevo = os.path.abspath(args.cinevo)
    if args.viewer:
        args.viewer = os.path.abspath(args.viewer)
    names = list(CHAINED if args.chain else SIGNED_IN)
    if args.viewer and not args.chain:
        names += VIEWERS
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        names.insert(1, "baseline")
    if args.only:
        names = [n for n in names if n in args.only.split(",")]
    if args.chain and "scripted" in names and not args.viewer:
        p.error("--chain measures the scripted viewer: give --viewer "
                "(build/bench/startup/cinevo_minimal_viewer)")

    os.environ["CINEVO_BIN"] = args.cinevo
    os.environ.pop("DISPLAY", None)  # always an own Xvfb with openbox
    artifacts = Path(os.environ.get("TMPDIR", "/tmp")) / f"cinevo-signed-in-{os.getpid()}"
    os.environ["CINEVO_E2E_ARTIFACTS"] = str(artifacts)
    h = load("cinevo_e2e_harness", REPO / "tests" / "e2e" / "harness.py")
    rb = load("cinevo_startup_bench", HERE / "run.py")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        bench = Bench(args, h, rb, "chain" if args.chain else "signed-in")
    except (h.unittest.SkipTest, RuntimeError, OSError) as e:
        sys.exit(f"cannot run against the stand-in here: {e}")
    say(f"display {h.Session.get().display} (own Xvfb, openbox), private network with the "
        f"stand-in service; subjects: {', '.join(names)}; logs: {artifacts}")
    try:
        if args.chain:
            run_chain(bench, names)
        else:
            run_signed_in(bench, names)
    finally:
        bench.close()
        h.Session.get().close()


if __name__ == "__main__":
    main()
