"""Runs the unittest names given on the command line, as python -m unittest
does, and exits with 77 when every test that ran was skipped as a whole:
CTest counts that exit as skipped (SKIP_RETURN_CODE), so that a missing tool
shows in its summary and not only in a log. A test of which only some
subtests were skipped still passes. A suite that leaves a core file, in
this directory (FreeBSD's kern.corefile is %N.core, in the working
directory) or the temporary one, fails."""

import glob
import os
import sys
import tempfile
import unittest

SKIPPED = 77


def core_files():
    return {path for directory in (os.getcwd(), tempfile.gettempdir())
            for pattern in ("*.core", "core", "core.[0-9]*")
            for path in glob.glob(os.path.join(directory, pattern))}


def whole_tests_skipped(result):
    # A subtest's skip is recorded on the subtest, which names its test case.
    return [test for test, _ in result.skipped if not hasattr(test, "test_case")]


def main(names):
    before = core_files()
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    left = sorted(core_files() - before)
    if left:
        print("core files left by the tests: %s" % " ".join(left))
        return 1
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(whole_tests_skipped(result)) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
