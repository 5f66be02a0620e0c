#!/usr/bin/env python3
"""Wake-ups of the program over idle seconds with the service's page open.

Runs the built program against the stand-in service (the end-to-end harness: a private
network, display and session bus), waits for the start page, then counts the context
switches of every thread of the program's own process (voluntary + involuntary, from
/proc/PID/task/*/status) over the idle period and prints them per thread name, with the
poll worker's expected count (one wake-up per 5 s) for comparison. As root, from the
repository's root:

    CINEVO_BIN=build/app/cinevo python3 bench/cookies/idle_wakeups.py [--seconds 60]
"""

import argparse
import sys
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
from tests.e2e import harness  # noqa: E402

SECONDS = 60


def switches(pid):
    """{thread id: (name, switches)} of one process."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except OSError:
            continue
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        count = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
        out[task.name] = (fields["Name"].strip(), count)
    return out


class Idle(harness.E2ETestCase):
    def test_idle(self):
        p, _win, _service = self.open_service_page()
        time.sleep(3)  # let the first load's work settle
        before = switches(p.pid)
        time.sleep(SECONDS)
        after = switches(p.pid)
        rows = []
        for tid, (name, count) in after.items():
            rows.append((count - before.get(tid, (name, 0))[1], name, tid))
        rows.sort(reverse=True)
        total = sum(r[0] for r in rows)
        print(f"\nwake-ups of the program's process over {SECONDS} s idle "
              f"(service page open): {total} ({total / SECONDS:.1f}/s)")
        main = str(p.pid)
        for count, name, tid in rows:
            role = " (event loop)" if tid == main else ""
            try:  # where the thread waits: tells unnamed threads apart
                wchan = Path(f"/proc/{p.pid}/task/{tid}/wchan").read_text().strip()
            except OSError:
                wchan = "?"
            print(f"  {name:<16} tid {tid:<8} {count:>6}  waits in {wchan}{role}")
        print(f"  poll cycles in that time: {SECONDS // 5}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=SECONDS)
    args, rest = parser.parse_known_args()
    SECONDS = args.seconds
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)
