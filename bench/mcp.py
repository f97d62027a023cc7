#!/usr/bin/python3
"""The agents' server against the command line it serves: a `windows` call to a running zelk-screen-mcp against
a `zelk-screen windows` process, on a desktop of 20 windows (target: at most 0.5 x), and, once the server
lists `snapshot`, a snapshot of the 2,000-button window against `elements --limit 2000` (target: at most
1.1 x). The calls are timed from the request written to the answer read, over raw JSON-RPC lines, so that
no client library is timed. Run it through bench/run mcp [runs]."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from common import App, wait_until, zelk  # noqa: E402
from mcp_wire import Wire  # noqa: E402

ZELK = os.environ["ZELK_SCREEN"]


def time_process(argv):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {done.returncode}")
    return elapsed


def time_call(wire, name, arguments):
    start = time.perf_counter()
    result = wire.call(name, arguments, timeout=120)
    elapsed = time.perf_counter() - start
    if result.get("isError"):
        raise SystemExit(f"{name} failed: {result['content'][0]['text']}")
    return elapsed


def compare(label, call, process, runs, warmup=2):
    """Runs the call and the process in turn, so that the machine's load falls on both alike; prints both
    medians and answers call / process."""
    for _ in range(warmup):
        call()
        process()
    calls, processes = [], []
    for _ in range(runs):
        calls.append(call())
        processes.append(process())
    for what, times in ((f"{label} through the server", calls), (f"{label} as a process", processes)):
        print(f"{what:<48} median {statistics.median(times) * 1000:8.2f} ms   "
              f"mean {statistics.mean(times) * 1000:8.2f} ms   ({runs} runs)")
    return statistics.median(calls) / statistics.median(processes)


def window_count():
    return len(subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout.splitlines())


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    terminals = [subprocess.Popen(["xterm", "-title", f"bench {i}", "-geometry", f"60x10+{20 * i}+{15 * i}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(20)]
    big = None
    wire = Wire()
    try:
        wire.initialize()
        wait_until(lambda: window_count() >= 20, timeout=120, what="20 windows")
        ratio = compare("windows", lambda: time_call(wire, "windows", {}), lambda: time_process([ZELK, "windows"]),
                        runs)
        print(f"windows call / windows process = {ratio:.2f} (target <= 0.50)")

        tools = {tool["name"]: tool for tool in wire.request("tools/list")["result"]["tools"]}
        if "snapshot" not in tools:
            print("\nsnapshot is not listed: its comparison waits for the tool")
            return
        big = App.testapp("--buttons", 2000, "--title", "Buttons")
        wait_until(lambda: zelk("elements", "--pid", big.pid, "--limit", 2000).status == 0, timeout=120,
                   what="the 2,000-button window's tree")
        arguments = {"pid": big.pid}
        if "limit" in tools["snapshot"]["inputSchema"].get("properties", {}):
            arguments["limit"] = 2000
        print(f"\nsnapshot {arguments} against elements --limit 2000 on 2,000 buttons")
        ratio = compare("snapshot", lambda: time_call(wire, "snapshot", arguments),
                        lambda: time_process([ZELK, "elements", "--pid", str(big.pid), "--limit", "2000"]),
                        max(3, runs // 6), warmup=1)
        print(f"snapshot call / elements process = {ratio:.2f} (target <= 1.10)")
        for given in (arguments, {"pid": big.pid}):
            result = wire.call("snapshot", given, timeout=120)
            page = result["structuredContent"]
            print(f"snapshot {given}: {len(page['elements'])} of {page.get('total')} elements, "
                  f"{len(result['content'][0]['text'])} characters of text, "
                  f"{'more pages' if page.get('nextCursor') else 'one page'}")
    finally:
        wire.close()
        if big is not None:
            big.stop()
        for terminal in terminals:
            terminal.terminate()
        for terminal in terminals:
            terminal.wait()


if __name__ == "__main__":
    main()
