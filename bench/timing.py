"""Times whole commands side by side: each round runs every command once, in turn, so that the machine's
load falls on all of them alike. Used by the benchmark scripts in this folder."""
import os
import resource
import statistics
import subprocess
import time


def time_command(argv, env=None, cpu=False, status=0):
    """Seconds the command took: wall time, or with `cpu` the processor time it used (user and system)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    completed = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if completed.returncode != status:
        raise SystemExit(f"{argv[0]} ended with status {completed.returncode}, not {status}")
    if cpu:
        return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed


def load():
    """The machine's load averages, to print beside a result."""
    return "load average %.2f %.2f %.2f on %d cores" % (*os.getloadavg(), os.cpu_count())


def compare(commands, runs=50, warmup=3, env=None, cpu=False, status=0):
    """commands: list of (label, argv). Runs them in turn, round after round, so that the machine's load falls
    on all alike; prints the median and mean of each (wall time, or processor time with `cpu`); answers
    {label: median seconds}. Every command must end with `status`."""
    for _ in range(warmup):
        for _, argv in commands:
            time_command(argv, env, cpu, status)
    samples = {label: [] for label, _ in commands}
    for _ in range(runs):
        for label, argv in commands:
            samples[label].append(time_command(argv, env, cpu, status))
    medians = {label: statistics.median(times) for label, times in samples.items()}
    width = max(len(label) for label, _ in commands)
    for label, times in samples.items():
        print(f"{label:<{width}}  median {medians[label] * 1000:7.2f} ms   mean {statistics.mean(times) * 1000:7.2f} ms"
              f"   ({runs} runs)")
    return medians
