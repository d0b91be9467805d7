#!/usr/bin/python3
"""The test run's web browser: the default https handler of the window tests' private XDG
folders. It loads the address it is given (trusting the run's CA) and follows its redirects, as
a browser does with a sign-in page that sends the user back to the program's loopback listener.

    e2e_browser.py CA_FILE LOG_FILE ADDRESS
"""

import ssl
import sys
import urllib.request


def main():
    ca, log, address = sys.argv[1:4]
    context = ssl.create_default_context(cafile=ca)
    try:
        with urllib.request.urlopen(address, context=context, timeout=20) as page:
            outcome = f"{page.status} {page.geturl().split('?')[0]}"
    except Exception as e:  # noqa: BLE001 - the test reads what went wrong from the log
        outcome = f"failed: {e}"
    with open(log, "a") as f:
        f.write(address.split("?")[0] + " -> " + outcome + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
