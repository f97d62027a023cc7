#!/usr/bin/python3
"""Screenshots through the agents' server: the whole display scaled to the default 1568 px long edge, as JPEG
(target: median <= 40 ms per call) and as PNG, timed from the client's request to its parsed answer, with the
server's own CPU time per call (which a busy machine does not inflate as much). A busy
window fills part of the screen so that the pictures are not trivially compressible. Run it at 1080p:
ZELK_DESKTOP_GEOMETRY=1920x1080x24 bench/run screenshot [calls]."""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from common import App, zelk  # noqa: E402
from mcp_wire import image_of, started  # noqa: E402

calls = int(sys.argv[1]) if len(sys.argv) > 1 else 50


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(server, arguments):
    times, sizes = [], []
    server.call("screenshot", arguments)  # warm: the first call loads what the server loads once
    cpu = cpu_seconds(server.process.pid)
    for _ in range(calls):
        start = time.perf_counter()
        result = server.call("screenshot", arguments)
        times.append((time.perf_counter() - start) * 1000)
        if result.get("isError"):
            raise SystemExit(result["content"][0]["text"])
        sizes.append(len(image_of(result)[0]))
    cpu = (cpu_seconds(server.process.pid) - cpu) / calls * 1000
    answer = result["structuredContent"]
    times.sort()
    print(f"{arguments.get('format', 'jpeg'):>4} {answer['width']}x{answer['height']}: median "
          f"{statistics.median(times):.1f} ms, p90 {times[int(len(times) * 0.9) - 1]:.1f} ms, "
          f"min {times[0]:.1f} ms, server CPU {cpu:.1f} ms per call, {statistics.median(sizes) / 1000:.0f} kB")


display = zelk("windows").value["displays"][0]
print(f"display {display['width']:.0f} x {display['height']:.0f}, {calls} calls each")
app = App.testapp("--buttons", 300, "--width", 1200, "--height", 800)
server = started()
try:
    measure(server, {})
    measure(server, {"format": "png"})
finally:
    server.close()
    app.stop()
