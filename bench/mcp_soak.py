#!/usr/bin/python3
"""One agents' server through a long session: 10,000 mixed calls on a live desktop (good calls that read, act
and take pictures, calls with bad arguments, unknown tools, malformed and oversized lines), each answered
before the next is sent. Reports the server's resident memory after the first 1,000 calls and at the end
(target: less than 5 MB of growth), its open descriptors (target: constant), and whether every line was
answered. Run it through bench/run mcp_soak [calls]."""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from common import App, wait_until, zelk  # noqa: E402
from mcp_wire import Wire  # noqa: E402

WARMUP = 1000


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def mix(app):
    """The calls of one round, each as (what, line, answered under that id or None)."""
    box, (x, y) = app.where("clickarea")

    def call(name, arguments):
        return {"jsonrpc": "2.0", "method": "tools/call", "params": {"name": name, "arguments": arguments}}

    pid = app.pid
    return [
        ("windows", call("windows", {})),
        ("find", call("find", {"pid": pid, "name": "Save", "role": "AXButton"})),
        ("elements", call("elements", {"pid": pid, "limit": 50})),
        ("screenshot", call("screenshot", {"pid": pid, "maxEdge": 400})),
        ("click", call("click", {"pid": pid, "x": x, "y": y, "settleMs": 0})),
        ("bad arguments", call("elements", {"pid": "twelve", "limit": "many"})),
        ("missing argument", call("click", {"pid": pid, "x": 10})),
        ("unknown tool", call("no_such_tool", {})),
        ("not JSON", b'{"jsonrpc": "2.0", "id": '),
        ("batch", b'[{"jsonrpc": "2.0", "id": 1, "method": "ping"}]'),
        ("invalid UTF-8", b'{"jsonrpc": "2.0", "id": 3, "method": "ping", "params": {"x": "\xff"}}'),
    ]


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    app = App.testapp()
    wait_until(lambda: zelk("find", "--pid", app.pid, "--name", "Save").status == 0, timeout=120,
               what="the test application's tree")
    wire = Wire()
    kinds = {}
    unanswered = []
    samples = []
    try:
        wire.initialize()
        pid = wire.process.pid
        tools = {tool["name"] for tool in wire.request("tools/list")["result"]["tools"]}
        round_ = [entry for entry in mix(app) if not isinstance(entry[1], dict)
                  or entry[1]["params"]["name"] in tools or entry[0] == "unknown tool"]
        oversized = b'{"method": "tools/call", "params": {"name": "type", "arguments": {"text": "' + \
            b"a" * (5 << 20) + b'"}}, "jsonrpc": "2.0", "id": %d}'
        start = time.monotonic()
        for n in range(1, total + 1):
            if n % 500 == 0:
                what, expected = "oversized", 100000 + n
                wire.send_raw(oversized % expected)
            else:
                what, line = round_[n % len(round_)]
                if isinstance(line, dict):
                    expected = 100000 + n
                    wire.send(dict(line, id=expected))
                else:
                    expected = None
                    wire.send_raw(line)
            while True:
                message = wire.next(timeout=120)
                if "method" not in message:
                    break
            if message.get("id") != expected:
                unanswered.append((n, what, expected, json.dumps(message)[:200]))
            outcome = "error" if "error" in message else "isError" if message["result"].get("isError") else "ok"
            kinds.setdefault(what, {}).setdefault(outcome, 0)
            kinds[what][outcome] += 1
            if n == WARMUP or n % 1000 == 0:
                samples.append((n, resident_kib(pid), descriptors(pid), time.monotonic() - start))
        elapsed = time.monotonic() - start
    finally:
        status = wire.close()
        app.stop()

    print(f"{total} calls in {elapsed:.1f} s ({1000 * elapsed / total:.2f} ms a call); server exit status {status}")
    for what, outcomes in kinds.items():
        print(f"  {what:<18} {outcomes}")
    print(f"{'calls':>8} {'RSS MiB':>9} {'fds':>5} {'seconds':>8}")
    for n, rss, fds, at in samples:
        print(f"{n:>8} {rss / 1024:>9.2f} {fds:>5} {at:>8.1f}")
    base = next(sample for sample in samples if sample[0] == WARMUP)
    last = samples[-1]
    growth = (last[1] - base[1]) / 1024
    print(f"RSS growth after the first {WARMUP} calls: {growth:.2f} MiB (target < 5 MiB)")
    print(f"open descriptors: {sorted({fds for _, _, fds, _ in samples})} (target: one value)")
    print(f"answered: {total - len(unanswered)} of {total}; stray output lines: {len(wire.stray)}")
    for miss in unanswered[:10]:
        print("  not answered as expected:", miss)
    ok = growth < 5 and len({fds for _, _, fds, _ in samples}) == 1 and not unanswered and status == 0
    print("PASS" if ok else "FAIL")


if __name__ == "__main__":
    main()
