"""Runs the unittest names given on the command line, as python -m unittest
does, and exits with 77 when every test that ran was skipped as a whole:
CTest counts that exit as skipped (SKIP_RETURN_CODE), so that a missing tool
shows in its summary and not only in a log. A test of which only some
subtests were skipped still passes."""

import sys
import unittest

SKIPPED = 77


def whole_tests_skipped(result):
    # A subtest's skip is recorded on the subtest, which names its test case.
    return [test for test, _ in result.skipped if not hasattr(test, "test_case")]


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(whole_tests_skipped(result)) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
