#!/usr/bin/env python3
"""Prints the id of every end-to-end test case, one a line, relative to tests.e2e
(for example "test_tray.Tray.test_menu_lists_the_items_in_order"). Importing the test
modules starts nothing: the harness sets itself up when the first test runs."""

import sys
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def case_ids(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from case_ids(item)
        else:
            yield item.id()


def main():
    sys.path.insert(0, str(REPO))
    suite = unittest.defaultTestLoader.discover(str(REPO / "tests" / "e2e"), pattern="test_*.py",
                                                top_level_dir=str(REPO))
    prefix = "tests.e2e."
    ids = sorted(i[len(prefix):] for i in case_ids(suite) if i.startswith(prefix))
    failed = [i for i in case_ids(suite) if not i.startswith(prefix)]
    if failed:  # import errors show up as unittest.loader._FailedTest
        sys.exit("cannot load: " + ", ".join(failed))
    print("\n".join(ids))


if __name__ == "__main__":
    main()
