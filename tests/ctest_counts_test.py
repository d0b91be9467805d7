#!/usr/bin/python3
"""scripts/ctest_counts.py against the log of a real CTest run: a project of tests that pass,
fail, skip (exit 77, as a window test does without its tools), are disabled or can't start.
Skips are counted apart from the passed tests, and with CI=true a skipped window test fails.

    ctest_counts_test.py PATH/TO/scripts/ctest_counts.py
"""

import os
import subprocess
import sys
import tempfile

from script_expect import Expect

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(counts NONE)
enable_testing()
add_test(NAME unit.ok COMMAND sh -c "exit 0")
add_test(NAME unit.ok2 COMMAND sh -c "exit 0")
add_test(NAME unit.broken COMMAND sh -c "exit 1")
add_test(NAME unit.missing COMMAND /nonexistent/program)
add_test(NAME e2e.window COMMAND sh -c "echo 'SKIPPED: Xvfb is not installed'; exit 77")
set_tests_properties(e2e.window PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME npm.client COMMAND sh -c "exit 77")
set_tests_properties(npm.client PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME unit.off COMMAND sh -c "exit 0")
set_tests_properties(unit.off PROPERTIES DISABLED TRUE)
"""

ALL_PASS = """cmake_minimum_required(VERSION 3.20)
project(counts NONE)
enable_testing()
add_test(NAME unit.ok COMMAND sh -c "exit 0")
"""


def ctest_log(work, text):
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    build = os.path.join(work, "build")
    subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True)
    # As scripts/test runs it: in parallel, with the output of failures.
    run = subprocess.run(["ctest", "--test-dir", build, "-j", "3", "--output-on-failure"],
                         capture_output=True, text=True)
    path = os.path.join(work, "ctest.log")
    with open(path, "w", encoding="utf-8") as f:
        f.write(run.stdout + run.stderr)
    return path


def counted(script, log, ci):
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci is not None:
        env["CI"] = ci
    run = subprocess.run(["/usr/bin/python3", script, log], capture_output=True, text=True,
                         env=env, check=True)
    return run.stdout.strip(), run.stderr


def main():
    script = sys.argv[1]
    expect = Expect()

    with tempfile.TemporaryDirectory(prefix="talvick-counts-") as work:
        log = ctest_log(os.path.join(work, "mixed"), PROJECT)
        # 2 passed; broken and missing failed; the window test, the npm test and the disabled
        # one did not run.
        expect("counts outside CI", counted(script, log, None)[0], "2 2 3")
        expect("CI=false is not CI", counted(script, log, "false")[0], "2 2 3")
        out, err = counted(script, log, "true")
        expect("counts in CI: the skipped window test fails", out, "2 3 2")
        expect("CI names the window test that skipped", err,
               "tests: e2e.window skipped, which counts as failed in CI\n")
        log = ctest_log(os.path.join(work, "clean"), ALL_PASS)
        expect("a run where everything passed", counted(script, log, "true")[0], "1 0 0")
        empty = os.path.join(work, "empty.log")
        open(empty, "w", encoding="utf-8").close()
        expect("a log without a summary", counted(script, empty, None)[0], "0 0 0")

    return expect.summary()


if __name__ == "__main__":
    sys.exit(main())
