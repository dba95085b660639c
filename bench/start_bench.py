#!/usr/bin/python3
# Times the start of the program against Python's own start, each beside its peer in one run:
# `tarnwick --serve` until it prints its address (a first start, in an empty data folder, and a
# later one, over the folder an earlier start made) against `python3 -m http.server` until it
# prints its own, and a bare `tarnwick --no-such-flag` against `python3 -c pass`. Prints each
# median with its [min-max], the ratios, and how many shared libraries the serving program has
# mapped when its address appears.
#
#   taskset -c 6-7 /usr/bin/python3 bench/start_bench.py [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`);
# RUNS defaults to 21. Pin it with taskset: the programs it starts inherit its cores. The peer is
# Debian's own python3, run unbuffered so that its line is written as soon as it is bound.
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 21
TARNWICK = os.path.join(BUILD, "tarnwick")
PYTHON = "/usr/bin/python3"


def environment(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_CONFIG_HOME=f"{home}/config")
    return env


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return len({line.split()[-1] for line in maps if ".so" in line.rsplit("/", 1)[-1]})


def until_line(command, prefix, env, cwd, count_libraries=False):
    """Milliseconds from the start of `command` to its first line starting with `prefix`."""
    began = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, cwd=cwd)
    out = b""
    libraries = None
    try:
        while True:
            ready, _, _ = select.select([child.stdout], [], [], 30)
            if not ready:
                raise SystemExit(f"start_bench: {command[0]} printed no line within 30 s")
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                raise SystemExit(f"start_bench: {' '.join(command)} ended before it printed its address")
            out += chunk
            if any(line.startswith(prefix) for line in out.split(b"\n")):
                elapsed = (time.perf_counter() - began) * 1000
                if count_libraries:
                    libraries = mapped_libraries(child.pid)
                return elapsed, libraries
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(20)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def until_exit(command, env):
    began = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return (time.perf_counter() - began) * 1000


def summary(values):
    values = sorted(values)
    return values[len(values) // 2], values[0], values[-1]


def text(values):
    median, low, high = summary(values)
    return f"{median:6.1f} ms [{low:.1f}-{high:.1f}]"


def main():
    if not os.access(TARNWICK, os.X_OK):
        raise SystemExit(f"start_bench: no program at {TARNWICK}; build the release preset first")
    work = tempfile.mkdtemp(prefix="tarnwick-start-")
    try:
        later_home = os.path.join(work, "later")
        served = os.path.join(work, "served")
        os.makedirs(served)
        # The later starts find the folders and stores an earlier start made.
        until_line([TARNWICK, "--serve"], b"Tarnwick is serving", environment(later_home), work)
        times = {"first": [], "later": [], "python": [], "flag": [], "pass": []}
        libraries = 0
        for run in range(RUNS):
            first_home = os.path.join(work, f"first-{run}")
            times["first"].append(until_line([TARNWICK, "--serve"], b"Tarnwick is serving",
                                             environment(first_home), work)[0])
            shutil.rmtree(first_home, ignore_errors=True)
            elapsed, libraries = until_line([TARNWICK, "--serve"], b"Tarnwick is serving", environment(later_home),
                                            work, count_libraries=True)
            times["later"].append(elapsed)
            times["python"].append(until_line([PYTHON, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
                                              b"Serving HTTP on", environment(later_home), served)[0])
            times["flag"].append(until_exit([TARNWICK, "--no-such-flag"], environment(later_home)))
            times["pass"].append(until_exit([PYTHON, "-c", "pass"], environment(later_home)))
        cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
        python = summary(times["python"])[0]
        print(f"start to the printed address, median of {RUNS} on cores {cores}:")
        print(f"  tarnwick --serve, first start  {text(times['first'])}  {summary(times['first'])[0] / python:.2f}x")
        print(f"  tarnwick --serve, later start  {text(times['later'])}  {summary(times['later'])[0] / python:.2f}x")
        print(f"  python3 -m http.server         {text(times['python'])}")
        print(f"  shared libraries mapped when tarnwick's address appears: {libraries}")
        print("start to exit:")
        flag = summary(times["flag"])[0]
        print(f"  tarnwick --no-such-flag        {text(times['flag'])}  {flag / summary(times['pass'])[0]:.2f}x")
        print(f"  python3 -c pass                {text(times['pass'])}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
