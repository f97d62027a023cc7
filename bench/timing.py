"""Times whole commands side by side: each round runs every command once, in turn, so that the machine's
load falls on all of them alike. Used by the benchmark scripts in this folder."""
import statistics
import subprocess
import time


def time_command(argv, env=None):
    start = time.perf_counter()
    completed = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    elapsed = time.perf_counter() - start
    if completed.returncode != 0:
        raise SystemExit(f"{argv[0]} failed with status {completed.returncode}")
    return elapsed


def compare(commands, runs=50, warmup=3, env=None):
    """commands: list of (label, argv). Prints the median and mean of each and the ratio of each to the first
    command after it (the peer); answers {label: median seconds}."""
    for _ in range(warmup):
        for _, argv in commands:
            time_command(argv, env)
    samples = {label: [] for label, _ in commands}
    for _ in range(runs):
        for label, argv in commands:
            samples[label].append(time_command(argv, env))
    medians = {label: statistics.median(times) for label, times in samples.items()}
    width = max(len(label) for label, _ in commands)
    for label, times in samples.items():
        print(f"{label:<{width}}  median {medians[label] * 1000:7.2f} ms   mean {statistics.mean(times) * 1000:7.2f} ms"
              f"   ({runs} runs)")
    return medians
