"""Updates end to end: the program built to trust a release key made for the tests, a
stand-in release host on HTTPS in the private network, message boxes found by their title
and dismissed, and, for installs, the program's own Debian package installed in a private
mount namespace (overlays over /usr and /var), so that the machine stays as it was.

The program asks two manifest addresses in order: the first on port 8443, where a stand-in
runs only when a test starts one (otherwise it cannot be reached), the second on 443.
"""

import base64
import json
import os
import platform
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from tools.standin.releases import RouteFolder
from tests.e2e import harness
from tests.e2e.harness import E2ETestCase, run, wait_until

FIRST = "/cinevo/first/latest.json"
SECOND = "/cinevo/releases/latest/download/latest.json"
PACKAGES = "/cinevo/packages/"
STALL_LIMIT = 30  # seconds without a byte before the program gives a transfer up
ARCH = {"x86_64": "x86_64", "aarch64": "aarch64"}.get(platform.machine(), platform.machine())
DEB_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True).stdout.strip()
TITLE = "Cinevo \u2014 "


def _env_path(name):
    value = os.environ.get(name)
    return Path(value) if value else None


CURRENT_BIN = _env_path("CINEVO_UPDATES_BIN")
NEXT_BIN = _env_path("CINEVO_UPDATES_NEXT_BIN")
KEY = _env_path("CINEVO_UPDATES_KEY")
BUILD = _env_path("CINEVO_BUILD_DIR")


def sign(path, key=None, comment="timestamp:1700000000\tfile:package"):
    """The base64 text of the minisign signature file of `path`."""
    sig = Path(str(path) + ".minisig")
    run(["minisign", "-S", "-s", str(key or KEY), "-m", str(path), "-x", str(sig),
         "-t", comment])
    return base64.b64encode(sig.read_bytes()).decode()


class Release(RouteFolder):
    """The stand-in release host's folder: routes.json and the files it serves."""

    def manifest(self, path, version, package_url=None, signature=None):
        name = path.strip("/").replace("/", "_")
        body = {"version": version, "notes": "test release", "pub_date": "2026-12-01T10:00:00Z",
                "platforms": {f"linux-{ARCH}": {"url": package_url or "https://releases.cinevo.example/none",
                                                "signature": signature or "c2ln"}}}
        (self.folder / name).write_text(json.dumps(body))
        self.answer(path, file=name)

    def package(self, source, name, signature_of=None):
        """Serves `source` as PACKAGES + name; returns (url, signature). The signature is
        made over `signature_of` when given (a tampered package)."""
        shutil.copyfile(source, self.folder / name)
        signed = self.folder / (name + ".signed")
        shutil.copyfile(signature_of or source, signed)
        self.answer(PACKAGES + name, file=name, content_type="application/octet-stream")
        return "https://releases.cinevo.example" + PACKAGES + name, sign(signed)


def build_debs(out):
    """This version's package and the next one's, both with the programs that trust the test
    key: the package cpack makes, with the executable (and for the next, the version) swapped."""
    out = Path(out)
    made = out / "cpack"
    run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(made)], timeout=300)
    debs = sorted(made.glob("cinevo_*.deb"))
    if not debs:
        raise AssertionError("cpack made no package")
    result = {}
    for version, binary in (("2.0.6", CURRENT_BIN), ("2.0.7", NEXT_BIN)):
        tree = out / f"tree-{version}"
        run(["dpkg-deb", "-R", str(debs[0]), str(tree)])
        exe = tree / "usr/bin/cinevo"
        shutil.copyfile(binary, exe)
        run(["strip", "--strip-unneeded", str(exe)])
        os.chmod(exe, 0o755)
        control = tree / "DEBIAN/control"
        text = control.read_text()
        text = "\n".join(f"Version: {version}" if line.startswith("Version:") else line
                         for line in text.splitlines()) + "\n"
        control.write_text(text)
        sums = []
        for f in sorted(p for p in tree.rglob("*") if p.is_file() and "DEBIAN" not in p.parts):
            digest = run(["md5sum", str(f)]).split()[0]
            sums.append(f"{digest}  {f.relative_to(tree)}")
        (tree / "DEBIAN/md5sums").write_text("\n".join(sums) + "\n")
        deb = out / f"cinevo_{version}_{DEB_ARCH}.deb"
        run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(deb)], timeout=120)
        result[version] = deb
    return result


INSTALLED_LAUNCHER = """#!/bin/sh
# Runs the installed program in a mount namespace of its own: /usr and /var are overlays
# whose changes go to {root}, so installing the package changes nothing on the machine.
set -e
exec unshare -m sh -c '
set -e
mount --make-rprivate /
for d in usr var; do
  mkdir -p "{root}/$d-upper" "{root}/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir={root}/$d-upper,workdir={root}/$d-work" "/$d"
done
dpkg --install "{deb}" >"{root}/dpkg.log" 2>&1
exec /usr/bin/cinevo "$@"
' sh "$@"
"""


class UpdatesBase(E2ETestCase):
    """A release host answering from the test's folder, and the program's ways to be seen."""

    def setUp(self):
        super().setUp()
        self.release = Release(self.env.root / "releases")
        self.standin = harness.StandInProcess(self.env, args=("--releases", str(self.release.folder)))
        self.env.popens.append(self.standin.proc)

    def first_endpoint_up(self):
        """A stand-in for the first address too (the same answers)."""
        s = harness.StandInProcess(self.env, port=8443, name="standin-8443",
                                   args=("--releases", str(self.release.folder)))
        self.env.popens.append(s.proc)
        return s

    def launch(self, *args, binary=None):
        p = harness.Program(self.env, args, f"cinevo-{len(self.env.programs) + 1}",
                            binary=str(binary or CURRENT_BIN))
        self.env.programs.append(p)
        return p

    def requests(self, path, standin=None):
        return (standin or self.standin).requests(path)

    def wait_requests(self, path, n=1, standin=None, timeout=harness.WAIT):
        return wait_until(f"{n} request(s) for {path}",
                          lambda: len(self.requests(path, standin)) >= n and self.requests(path, standin),
                          timeout)

    # -- message boxes
    def boxes(self, title):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           env=self.env.process_env(), capture_output=True, text=True, timeout=15)
        return [int(w) for w in r.stdout.split()]

    def wait_box(self, title, timeout=harness.WAIT):
        return wait_until(f"a box titled {title!r}", lambda: self.boxes(title), timeout)[0]

    def dismiss(self, wid, title):
        env = self.env.process_env()
        # Real key events to the focused box: GTK ignores events sent to a window directly.
        run(["xdotool", "windowactivate", "--sync", str(wid)], env=env, check=False)
        run(["xdotool", "windowfocus", "--sync", str(wid), "key", "Return"], env=env)
        wait_until(f"the box {title!r} gone", lambda: not self.boxes(title))

    def check_now(self, p):
        p.tray().click("Check for Updates")

    def updater_lines(self, p):
        return [l for l in p.stderr().splitlines() if l.startswith("[updater]")]



@unittest.skipUnless(CURRENT_BIN and KEY and CURRENT_BIN.exists(),
                     "needs the programs built with the test release key (CINEVO_UPDATES_BIN)")
class Updates(UpdatesBase):

    def test_interactive_up_to_date_box_is_found_and_dismissed(self):
        self.release.manifest(SECOND, "2.0.6")
        p = self.launch()
        p.wait_window()
        self.wait_requests(SECOND)  # the background check, at start
        self.check_now(p)
        title = TITLE + "Up to Date"
        wid = self.wait_box(title)
        reqs = self.wait_requests(SECOND, 2)
        self.assertEqual([r["user_agent"] for r in reqs], ["cinevo-updater/2.0.6"] * 2)
        self.dismiss(wid, title)
        self.assertTrue(p.running())
        # The first address could not be reached: remembered, then the second answered.
        self.assertEqual(self.updater_lines(p), [])

    def test_204_is_up_to_date(self):
        self.release.answer(SECOND, status=204)
        p = self.launch()
        p.wait_window()
        self.wait_requests(SECOND)  # the background check, a few seconds after the first page
        self.check_now(p)
        title = TITLE + "Up to Date"
        self.dismiss(self.wait_box(title), title)
        self.assertEqual([r["status"] for r in self.requests(SECOND)], [204, 204])
        self.assertEqual(self.updater_lines(p), [])

    def test_404_then_204_is_up_to_date(self):
        first = self.first_endpoint_up()
        self.release.answer(FIRST, status=404)
        self.release.answer(SECOND, status=204)
        p = self.launch()
        p.wait_window()
        self.wait_requests(SECOND)
        self.check_now(p)
        title = TITLE + "Up to Date"
        self.dismiss(self.wait_box(title), title)
        self.assertEqual([r["status"] for r in self.requests(FIRST, first)], [404, 404])
        self.assertEqual([r["status"] for r in self.requests(SECOND)], [204, 204])
        self.assertEqual(self.updater_lines(p), [])

    def test_unreachable_then_500_reports_the_transport_error(self):
        self.release.answer(SECOND, status=500)
        p = self.launch()
        p.wait_window()
        self.check_now(p)
        title = TITLE + "Check for Updates"
        wid = self.wait_box(title)
        lines = wait_until("two check failures", lambda: len(self.updater_lines(p)) >= 2
                           and self.updater_lines(p))
        for line in lines:
            self.assertTrue(line.startswith("[updater] check failed: "), line)
            self.assertIn("8443", line)  # the first address's error, not the 500
        self.dismiss(wid, title)
        self.assertEqual([r["status"] for r in self.requests(SECOND)], [500, 500])

    def test_a_stalled_host_fails_within_the_stall_limit(self):
        self.release.answer(SECOND, stall=STALL_LIMIT * 4)
        started = time.monotonic()
        p = self.launch()
        p.wait_window()
        # (the stand-in logs a request only once it has answered)
        line = wait_until("the stall reported", lambda: self.updater_lines(p),
                          timeout=STALL_LIMIT + 15)[0]
        took = time.monotonic() - started
        self.assertEqual(line, "[updater] check failed: the transfer stalled: no data received "
                               f"for {STALL_LIMIT} s")
        self.assertGreaterEqual(took, STALL_LIMIT - 1)
        self.assertLess(took, STALL_LIMIT + 10)
        self.assertTrue(p.running())

    def test_a_copy_not_installed_by_the_package_refuses_before_downloading(self):
        url, sig = self.release.package(CURRENT_BIN, "cinevo_2.0.7.deb")
        self.release.manifest(SECOND, "2.0.7", url, sig)
        p = self.launch()
        p.wait_window()
        line = wait_until("the refusal", lambda: [l for l in self.updater_lines(p)
                                                  if "install failed" in l])[0]
        self.assertIn("Debian package", line)
        self.assertIn(str(CURRENT_BIN), line)
        self.assertEqual(self.requests(PACKAGES + "cinevo_2.0.7.deb"), [])
        self.assertTrue(p.running())


@unittest.skipUnless(CURRENT_BIN and NEXT_BIN and KEY and BUILD and CURRENT_BIN.exists()
                     and shutil.which("dpkg") and shutil.which("cpack"),
                     "needs the test-key programs, the build tree and dpkg")
class InstalledUpdates(UpdatesBase):
    """The program run as installed by its own package (dpkg inside the overlays)."""

    debs = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.deb_dir = Path(harness.tempfile.mkdtemp(prefix="cinevo-e2e-debs-"))
        cls.debs = build_debs(cls.deb_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.deb_dir, ignore_errors=True)
        super().tearDownClass()

    def launch_installed(self):
        root = self.env.root / "installed"
        root.mkdir()
        launcher = self.env.root / "launch-installed.sh"
        launcher.write_text(INSTALLED_LAUNCHER.format(root=root, deb=self.debs["2.0.6"]))
        os.chmod(launcher, 0o755)
        self.installed_root = root
        return self.launch(binary=launcher)

    def installed_version(self, p):
        return run(["nsenter", "-t", str(p.pid), "-m", "dpkg-query", "-W", "-f=${Version}",
                    "cinevo"]).strip()

    def test_a_tampered_package_is_refused_and_nothing_is_installed(self):
        url, sig = self.release.package(self.debs["2.0.7"], "cinevo_2.0.7.deb",
                                        signature_of=self.debs["2.0.6"])
        self.release.manifest(SECOND, "2.0.7", url, sig)
        self.release.answer(FIRST, status=404)
        p = self.launch_installed()
        p.wait_window()
        line = wait_until("the background run's failure",
                          lambda: [l for l in self.updater_lines(p) if "install failed" in l])[0]
        self.assertEqual(line, "[updater] install failed: The signature verification failed")
        self.check_now(p)
        available, failed = TITLE + "Update Available", TITLE + "Update Failed"
        # The failure's box opens over the first one; the newer box is dismissed first.
        self.wait_box(available)
        self.dismiss(self.wait_box(failed), failed)
        self.dismiss(self.wait_box(available), available)
        self.assertEqual(self.installed_version(p), "2.0.6")
        self.assertTrue(p.running())
        self.assertEqual(len(self.requests(PACKAGES + "cinevo_2.0.7.deb")), 2)

    def test_the_background_check_installs_the_next_version_and_comes_back_as_it(self):
        url, sig = self.release.package(self.debs["2.0.7"], "cinevo_2.0.7.deb")
        self.release.manifest(SECOND, "2.0.7", url, sig)
        p = self.launch_installed()
        self.wait_requests(PACKAGES + "cinevo_2.0.7.deb", timeout=60)
        # The program comes back as the new version: its first check says so.
        wait_until("a check by the new version",
                   lambda: [r for r in self.requests(SECOND)
                            if r.get("user_agent") == "cinevo-updater/2.0.7"],
                   timeout=120)
        self.assertEqual(self.installed_version(p), "2.0.7")
        self.assertTrue(p.running(), p.stderr()[-3000:])
        self.assertIn("[updater] found 2.0.6 -> 2.0.7, downloading\u2026", p.stderr())
        p.wait_window(timeout=60)
        # The package's folder went with the install.
        self.assertEqual(list(Path(harness.tempfile.gettempdir()).glob("Cinevo-2.0.7-updater-*")), [])


if __name__ == "__main__":
    unittest.main()
