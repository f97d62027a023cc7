#!/usr/bin/python3
"""What a command pays before it does anything: a bare usage error against a statically linked hello that
prints a usage line (the least any program can cost), and a dynamically linked one (the least a program that
opens shared objects can cost). Processor time per run, the runs interleaved. Target: a usage error costs at most
1.3 x the static hello. Run it through bench/run startup [runs]."""
import os
import subprocess
import sys
import tempfile

from timing import compare, load

zelk = os.environ["ZELK_SCREEN"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 500
HELLO = '#include <stdio.h>\nint main(void) { fputs("Usage: hello\\n", stderr); return 1; }\n'

with tempfile.TemporaryDirectory() as folder:
    source = os.path.join(folder, "hello.c")
    with open(source, "w") as file:
        file.write(HELLO)
    static, dynamic = os.path.join(folder, "hello-static"), os.path.join(folder, "hello-dynamic")
    subprocess.run(["cc", "-O2", "-static", source, "-o", static], check=True)
    subprocess.run(["cc", "-O2", source, "-o", dynamic], check=True)
    print(load())
    medians = compare([("zelk-screen (usage error)", [zelk]), ("static hello", [static]),
                       ("dynamic hello", [dynamic])], runs, warmup=20, cpu=True, status=1)
    base = medians["zelk-screen (usage error)"]
    print(f"usage error / static hello = {base / medians['static hello']:.2f} (target <= 1.30)")
    print(f"usage error / dynamic hello = {base / medians['dynamic hello']:.2f}")
    print(load())
