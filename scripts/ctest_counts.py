#!/usr/bin/python3
"""Counts what a CTest run's log says: passed, failed and skipped tests.

    ctest_counts.py CTEST_LOG

Prints "PASSED FAILED SKIPPED" on one line. CTest counts a test that skipped (its
SKIP_RETURN_CODE, or a disabled one) in its "N% tests passed" line, so the skips listed under
"The following tests did not run:" are taken out of the passed ones (a disabled test is in
neither count, and is counted as skipped). With CI=true in the
environment a skipped window test (e2e.*) counts as failed, since CI installs everything those
tests need; each one is named on standard error. Prints "0 0 0" when the log has no summary.
"""

import os
import re
import sys

SUMMARY = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)\s*$")
NOT_RUN = re.compile(r"^\s*\d+ - (\S+) \((Skipped|Disabled)\)\s*$")


def counts(lines, ci):
    total = nfail = None
    skipped = []
    disabled = 0
    in_not_run = False
    for line in lines:
        line = line.rstrip("\n")
        m = SUMMARY.match(line)
        if m:
            nfail, total = int(m.group(1)), int(m.group(2))
            continue
        if line.startswith("The following tests did not run:"):
            in_not_run = True
            continue
        if in_not_run:
            m = NOT_RUN.match(line)
            if m and m.group(2) == "Skipped":
                skipped.append(m.group(1))
                continue
            if m:
                disabled += 1
                continue
            in_not_run = False
    if total is None:
        return 0, 0, 0, []
    failing_skips = [name for name in skipped if ci and name.startswith("e2e.")]
    plain_skips = len(skipped) - len(failing_skips) + disabled
    return total - nfail - len(skipped), nfail + len(failing_skips), plain_skips, failing_skips


def main():
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        passed, failed, skipped, failing_skips = counts(f, os.environ.get("CI", "") == "true")
    for name in failing_skips:
        print(f"tests: {name} skipped, which counts as failed in CI", file=sys.stderr)
    print(passed, failed, skipped)


if __name__ == "__main__":
    main()
