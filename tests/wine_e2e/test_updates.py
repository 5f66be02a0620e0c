"""The Windows program's updates under Wine, end to end: installed by its NSIS installer or its
MSI package, it checks the stand-in release host on HTTPS, downloads and verifies the signed
package and hands over to the installer, which starts the new version with the program's
arguments.

Each case runs in tests/windows/wine_net_test.sh: a private network where
releases.cinevo.example is the stand-in (CINEVO_RELEASE_FOLDER holds its answers,
CINEVO_STANDIN_LOG its request log) and a Wine session of its own (CINEVO_WINE_SESSION). The
programs trust the release key made at configure time (CINEVO_UPDATE_KEY); CINEVO_CURRENT_NSIS,
CINEVO_CURRENT_MSI, CINEVO_NEXT_NSIS and CINEVO_NEXT_MSI are their installers, CINEVO_CHECKER
the program that reads an executable's version.
"""

import base64
import json
import os
import shutil
import subprocess
import unittest
import zipfile
from pathlib import Path

from tools.standin.releases import RouteFolder
from tests.wine_e2e.test_program import WineCase, act_until, wait_until

PRODUCT = "Cinevo"
TITLE = PRODUCT + " \u2014 "
MANIFEST = "/cinevo/releases/latest/download/latest.json"
PACKAGES = "/cinevo/packages/"
HOST = "https://releases.cinevo.example"
SETTINGS_KEY = "HKCU\\Software\\org.cinevo.cinevo"
INSTALLED = "C:\\users\\root\\AppData\\Local\\Programs\\Cinevo\\cinevo.exe"
# The program's own arguments, which the new version must be started with.
ARGS = ["--start-minimised", "C:/My Files/x"]
ENV = {name: os.environ.get(name, "") for name in (
    "CINEVO_RELEASE_FOLDER", "CINEVO_STANDIN_LOG", "CINEVO_UPDATE_KEY", "CINEVO_CURRENT_NSIS",
    "CINEVO_CURRENT_MSI", "CINEVO_NEXT_NSIS", "CINEVO_NEXT_MSI", "CINEVO_CHECKER")}


def sign(path, comment="timestamp:1700000000\tfile:package"):
    """The base64 text of the minisign signature file of `path`."""
    sig = Path(str(path) + ".minisig")
    subprocess.run(["minisign", "-S", "-s", ENV["CINEVO_UPDATE_KEY"], "-m", str(path),
                    "-x", str(sig), "-t", comment], check=True, capture_output=True, timeout=60)
    return base64.b64encode(sig.read_bytes()).decode()


class Release(RouteFolder):
    """The stand-in's folder: routes.json (read again for every request) and its files."""

    def package(self, source, signature_of=None):
        """Serves `source` under PACKAGES; returns (url, signature). The signature is made
        over `signature_of` when given (a tampered package)."""
        name = Path(source).name
        shutil.copyfile(source, self.folder / name)
        signed = self.folder / (name + ".signed")
        shutil.copyfile(signature_of or source, signed)
        self.answer(PACKAGES + name, file=name, content_type="application/octet-stream")
        return HOST + PACKAGES + name, sign(signed)

    def manifest(self, version, platforms=None):
        body = {"version": version, "notes": "test release", "pub_date": "2026-12-01T10:00:00Z",
                "platforms": platforms or {"windows-x86_64": {"url": HOST + "/none",
                                                             "signature": "c2ln"}}}
        (self.folder / "latest.json").write_text(json.dumps(body))
        self.answer(MANIFEST, file="latest.json")


class WineUpdates(WineCase):

    @classmethod
    def setUpClass(cls):
        os.environ.setdefault("CINEVO_WIN_BIN", INSTALLED)
        super().setUpClass()
        if not all(ENV.values()):
            raise unittest.SkipTest("run by tests/windows/wine_net_test.sh from the cross-build")

    def setUp(self):
        super().setUp()
        self.release = Release(ENV["CINEVO_RELEASE_FOLDER"])
        self.prefix = Path(self.s.dir) / "prefix"
        self.program_dir = self.prefix / "drive_c/users/root/AppData/Local/Programs" / PRODUCT

    # --- the installation ---------------------------------------------------------------------

    def install(self, kind):
        if kind == "nsis":
            self.s.run("wine", ENV["CINEVO_CURRENT_NSIS"], "/S")
        else:
            self.s.run("wine", "msiexec", "/i", self.win_path(ENV["CINEVO_CURRENT_MSI"]), "/qn")
        # msiexec may return before its server has finished; the installer's note of its kind
        # comes after the files.
        wait_until("the installed program", lambda: (self.program_dir / "cinevo.exe").exists()
                   and kind in self.s.run("wine", "reg", "query", SETTINGS_KEY, "/v", "Installer",
                                          check=False))
        self.assertTrue(self.installed_version_is("2.0.6.0"))

    def win_path(self, path):
        return self.s.run("winepath", "-w", str(path)).strip()

    def installed_version_is(self, version):
        done = subprocess.run(
            [str(Path(__file__).resolve().parents[2] / "tools/wine-session.sh"), "run", self.s.dir,
             "wine", ENV["CINEVO_CHECKER"], INSTALLED, version, PRODUCT, "6"],
            capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            print(f"version check for {version}: {done.returncode} {done.stdout} {done.stderr}")
        return done.returncode == 0

    def launch_installed(self):
        return self.launch(*ARGS)

    # --- observations -------------------------------------------------------------------------

    def requests(self, path):
        try:
            lines = Path(ENV["CINEVO_STANDIN_LOG"]).read_text().splitlines()
        except FileNotFoundError:
            return []
        return [e for e in map(json.loads, lines) if e["path"] == path]

    def updater_line(self, p, text, timeout=60):
        p.wait_line(text, timeout=timeout)
        return [line for line in p.seen if text in line][0]

    def count_lines(self, p, line):
        """How many of the program's lines so far are `line` (reads what has come)."""
        try:
            p.wait_line("\0", timeout=0.2)  # no line holds a NUL: just takes what has come
        except AssertionError:
            pass
        return sum(1 for seen in p.seen if seen == line)

    def running_copies(self):
        """{pid: command line, arguments joined by spaces} of the running installed copies."""
        out = {}
        # Only this session's: other Wine runs on the machine install the same program at the
        # same path and start it with the same arguments.
        own = f"WINEPREFIX={self.prefix}".encode()
        for pid in subprocess.run(["pgrep", "-f", "cinevo.exe"], capture_output=True,
                                  text=True).stdout.split():
            try:
                cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
                environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if own not in environ:
                continue
            line = cmdline.replace(b"\0", b" ").decode(errors="replace")
            if "Programs\\Cinevo\\cinevo.exe" in line or "Programs/Cinevo/cinevo.exe" in line:
                out[int(pid)] = line
        return out

    def relaunched(self):
        """The command lines of running installed copies, arguments joined by spaces."""
        return list(self.running_copies().values())

    def boxes(self, title):
        return self.windows(f"^{title}$")

    def dismiss(self, title):
        box = wait_until(f"a box titled {title!r}", lambda: self.boxes(title))[0]
        # Wine may drop the first key that reaches a box.
        act_until(f"the box {title!r} gone",
                  lambda: self.s.run("xdotool", "key", "--window", box, "Return", check=False),
                  lambda: not self.boxes(title))

    # --- cases --------------------------------------------------------------------------------

    def hand_over(self, kind, zipped=False):
        self.install(kind)
        nsis = Path(ENV["CINEVO_NEXT_NSIS"])
        if zipped:
            # The NSIS installer inside a ZIP archive, beside a file that is not an installer.
            made = self.release.folder / "made"
            made.mkdir(exist_ok=True)
            archive = made / (nsis.stem + ".zip")
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("README.txt", "release notes")
                z.write(nsis, nsis.name)
            nsis = archive
        nsis_url, nsis_sig = self.release.package(nsis)
        msi_url, msi_sig = self.release.package(ENV["CINEVO_NEXT_MSI"])
        # Both kinds are offered; the installed kind's key chooses.
        self.release.manifest("2.0.7", {
            "windows-x86_64-nsis": {"url": nsis_url, "signature": nsis_sig},
            "windows-x86_64-msi": {"url": msi_url, "signature": msi_sig},
            "windows-x86_64": {"url": HOST + "/none", "signature": "c2ln"}})
        p = self.launch_installed()
        self.updater_line(p, "[updater] found 2.0.6 -> 2.0.7, downloading\u2026")
        # Under Wine the copy that handed over may still be ending, with the same command line,
        # after its starter has returned: only a process that was not running yet is the new one.
        before = set(self.running_copies())
        package = Path(nsis_url if kind == "nsis" else msi_url).name
        wait_until("the package's download", lambda: self.requests(PACKAGES + package), timeout=60)
        self.assertEqual(p.wait_exit(timeout=60), 0)
        # The new version, started by its installer with the program's arguments.
        expected = "Programs\\Cinevo\\cinevo.exe " + " ".join(ARGS)
        lines = wait_until("the new version started with the program's arguments, the old gone",
                           lambda: not before & set(self.running_copies()) and [
                               l for pid, l in self.running_copies().items()
                               if pid not in before and expected in l], timeout=120)
        self.assertEqual(len(lines), 1, self.relaunched())
        self.assertTrue(self.installed_version_is("2.0.7.0"))
        other = Path(msi_url if kind == "nsis" else nsis_url).name
        self.assertEqual(self.requests(PACKAGES + other), [])
        # The new copy's own background check finds nothing newer.
        wait_until("a check by the new version",
                   lambda: [r for r in self.requests(MANIFEST)
                            if "2.0.7" in (r.get("user_agent") or "")], timeout=60)

    def test_nsis_installed_copy_updates_itself_at_the_background_check(self):
        self.hand_over("nsis")

    def test_nsis_installed_copy_updates_itself_from_a_zipped_installer(self):
        self.hand_over("nsis", zipped=True)

    def test_msi_installed_copy_updates_itself_at_the_background_check(self):
        self.hand_over("msi")

    def test_a_tampered_package_shows_update_failed_and_installs_nothing(self):
        self.install("nsis")
        url, sig = self.release.package(ENV["CINEVO_NEXT_NSIS"],
                                        signature_of=ENV["CINEVO_CURRENT_NSIS"])
        self.release.manifest("2.0.7", {"windows-x86_64-nsis": {"url": url, "signature": sig}})
        p = self.launch_installed()
        line = self.updater_line(p, "install failed")
        self.assertEqual(line, "[updater] install failed: The signature verification failed")
        self.choose("Check for Updates")
        # The failure's box opens over the first one.
        wait_until("the Update Available box", lambda: self.boxes(TITLE + "Update Available"))
        failed = wait_until("the Update Failed box", lambda: self.boxes(TITLE + "Update Failed"))
        text = self.s.run("xdotool", "getwindowname", failed[0]).strip()
        self.assertEqual(text, TITLE + "Update Failed")
        # The box says why: the run that showed it reports the same failure.
        wait_until("the interactive run's failure", lambda: self.count_lines(
            p, "[updater] install failed: The signature verification failed") == 2)
        self.dismiss(TITLE + "Update Failed")
        self.dismiss(TITLE + "Update Available")
        self.assertIsNone(p.proc.poll())
        self.assertTrue(self.installed_version_is("2.0.6.0"))
        temp = self.prefix / "drive_c/users/root/AppData/Local/Temp"
        self.assertEqual(list(temp.glob("Cinevo-2.0.7-updater-*")), [])
        self.assertEqual(len(self.requests(PACKAGES + Path(url).name)), 2)

    def test_a_stalled_host_fails_within_the_stall_limit(self):
        self.install("nsis")
        self.release.answer(MANIFEST, stall=200)
        p = self.launch_installed()
        line = self.updater_line(p, "[updater] check failed", timeout=120)
        self.assertIn("the transfer stalled: no data received for 30 s", line)
        self.assertIsNone(p.proc.poll())

    def test_a_redirect_to_http_is_refused(self):
        self.install("nsis")
        self.release.answer(MANIFEST, status=302, location="http://releases.cinevo.example/x.json")
        p = self.launch_installed()
        line = self.updater_line(p, "[updater] check failed")
        self.assertIn("only https is allowed: the redirect to "
                      "http://releases.cinevo.example/x.json is not https", line)
        self.assertIsNone(p.proc.poll())

    def test_check_for_updates_with_nothing_newer_shows_up_to_date(self):
        self.install("nsis")
        self.release.manifest("2.0.6")
        p = self.launch_installed()
        wait_until("the background check", lambda: self.requests(MANIFEST), timeout=60)
        self.choose("Check for Updates")
        box = wait_until("the Up to Date box", lambda: self.boxes(TITLE + "Up to Date"))[0]
        self.assertEqual(self.s.run("xdotool", "getwindowname", box).strip(), TITLE + "Up to Date")
        self.dismiss(TITLE + "Up to Date")
        self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    unittest.main()
