"""What the tests of the scripts share: each expectation printed as PASS or FAIL with what came,
and a last line that counts them."""


class Expect:
    def __init__(self):
        self.checked = 0
        self.failures = []

    def __call__(self, what, got, wanted):
        self.checked += 1
        if got != wanted:
            self.failures.append(what)
        status = "PASS" if got == wanted else "FAIL"
        print(f"{status} {what}: {got!r}" + ("" if got == wanted else f", wanted {wanted!r}"))

    def summary(self):
        """Prints the counts; the exit status of the test."""
        print(f"{self.checked - len(self.failures)} passed, {len(self.failures)} failed")
        return 1 if self.failures else 0
