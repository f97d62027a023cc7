#!/usr/bin/python3
"""The agents' server's cost per call against another build of it (ZELK_SCREEN_MCP_BASELINE, for example one
built from an earlier commit): `windows` on a desktop of 20 windows, a `snapshot` of the 2,000-button window,
and `find` by a name in ASCII and one beyond it. Both servers run side by side and the calls alternate, so that
the machine's load falls on both alike. Target: no call costs more than the baseline's. Run it through
ZELK_SCREEN_MCP_BASELINE=... bench/run mcp_versions [runs]."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
import mcp_wire  # noqa: E402
from common import App, wait_until, zelk  # noqa: E402
from timing import load  # noqa: E402


def started(server):
    mcp_wire.SERVER = server
    wire = mcp_wire.Wire()
    wire.initialize()
    return wire


def timed(wire, name, arguments):
    start = time.perf_counter()
    wire.call(name, arguments, timeout=120)  # an error answer (nothing found) costs the same walk
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    servers = {"this build": os.environ["ZELK_SCREEN_MCP"], "baseline": os.environ["ZELK_SCREEN_MCP_BASELINE"]}
    terminals = [subprocess.Popen(["xterm", "-title", f"bench {i}", "-geometry", f"60x10+{20 * i}+{15 * i}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(20)]
    big = App.testapp("--buttons", 2000, "--title", "Buttons")
    wires = {}
    try:
        wait_until(lambda: zelk("elements", "--pid", big.pid, "--limit", 2000).status == 0, timeout=120,
                   what="the 2,000-button window's tree")
        wires = {label: started(path) for label, path in servers.items()}
        calls = [("windows", {}), ("snapshot", {"pid": big.pid, "limit": 2000}),
                 ("find", {"pid": big.pid, "name": "Button 1999"}), ("find", {"pid": big.pid, "name": "Bütton 1999"})]
        print(load())
        for name, arguments in calls:
            rounds = runs if name == "windows" else max(3, runs // 5)
            samples = {label: [] for label in wires}
            for label, wire in wires.items():
                timed(wire, name, arguments)  # warm-up
            for _ in range(rounds):
                for label, wire in wires.items():
                    samples[label].append(timed(wire, name, arguments))
            medians = {label: statistics.median(times) for label, times in samples.items()}
            shown = " ".join(f"{label} {median * 1000:8.2f} ms" for label, median in medians.items())
            print(f"{name} {arguments}: {shown}  ratio {medians['this build'] / medians['baseline']:.2f} "
                  f"({rounds} rounds)")
        print(load())
    finally:
        for wire in wires.values():
            wire.close()
        big.stop()
        for terminal in terminals:
            terminal.terminate()
        for terminal in terminals:
            terminal.wait()


if __name__ == "__main__":
    main()
