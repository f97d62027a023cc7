#!/usr/bin/python3
"""`elements --limit 2000` and `find` (a button in view) on a window of 2,000 buttons, side by side with a
pyatspi walker that reads the same attributes of the same elements breadth first (bench/pyatspi_walk.py);
then one command against an application while another application on the desktop is stopped (SIGSTOP).
Target: elements at least 4 times faster than the pyatspi walker. Run it through bench/run elements [runs]."""
import os
import signal
import subprocess
import sys
import time

from timing import compare

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from common import App, wait_until, zelk  # noqa: E402

ZELK = os.environ["ZELK_SCREEN"]
PYTHON = "/usr/bin/python3"
WALKER = os.path.join(HERE, "pyatspi_walk.py")


def readable(pid, limit):
    """Waits until the application's tree answers (it registers with the accessibility bus after mapping)."""
    return wait_until(lambda: zelk("elements", "--pid", pid, "--limit", limit).status == 0, timeout=60,
                      what="the application's accessibility tree")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    big = App.testapp("--buttons", 2000, "--title", "Buttons")
    small = App.testapp("--title", "Small")
    stopped = App.testapp("--title", "Stopped")
    try:
        readable(big.pid, 2000)
        readable(small.pid, 300)
        listed = zelk("elements", "--pid", big.pid, "--limit", 2000).value
        peer = subprocess.run([PYTHON, WALKER, str(big.pid), "2000"], capture_output=True, text=True).stdout
        print(f"zelk-screen elements lists {len(listed['elements'])} elements; pyatspi walker: {peer.strip()}")

        print("\nelements --limit 2000 on 2,000 buttons")
        medians = compare([("zelk-screen elements", [ZELK, "elements", "--pid", str(big.pid), "--limit", "2000"]),
                           ("pyatspi walker", [PYTHON, WALKER, str(big.pid), "2000"])], runs=runs, warmup=1)
        ratio = medians["pyatspi walker"] / medians["zelk-screen elements"]
        print(f"pyatspi walker / elements = {ratio:.2f} (target >= 4.00)")

        print("\nfind --name \"Button 1\" on the same window")
        medians = compare([("zelk-screen find", [ZELK, "find", "--pid", str(big.pid), "--name", "Button 1"]),
                           ("pyatspi walker", [PYTHON, WALKER, str(big.pid), "2000", "Button 1"])],
                          runs=runs, warmup=1)
        print(f"pyatspi walker / find = {medians['pyatspi walker'] / medians['zelk-screen find']:.2f}")

        print("\nelements on a small application, alone and with another application stopped")
        argv = [ZELK, "elements", "--pid", str(small.pid)]
        alone = compare([("elements, nothing stopped", argv)], runs=runs * 4, warmup=1)
        os.kill(stopped.pid, signal.SIGSTOP)
        try:
            beside = compare([("elements, another app stopped", argv)], runs=runs * 4, warmup=1)
            start = time.perf_counter()
            result = zelk("elements", "--pid", stopped.pid)
            print(f"elements on the stopped app itself: {(time.perf_counter() - start) * 1000:.0f} ms, "
                  f"{result.stderr.strip()!r}")
        finally:
            os.kill(stopped.pid, signal.SIGCONT)
        print(f"stopped neighbour / alone = "
              f"{beside['elements, another app stopped'] / alone['elements, nothing stopped']:.2f}")
    finally:
        for app in (big, small, stopped):
            app.stop()


if __name__ == "__main__":
    main()
