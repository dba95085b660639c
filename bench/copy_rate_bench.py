#!/usr/bin/python3
# The rate and the time left the job screen shows for a drive that writes at a steady pace,
# slower than it reads, against what the drive does: `tarnwick --serve` copies a card of
# photos with one large video in the middle onto a folder served through FUSE by
# tests/mounts/fault_fs.py at that pace, and the job's snapshot is read every 400 ms, as the page
# reads it. For each pace it prints, over the samples after the first 10 s, the range of the
# rate shown and the range and median of the time left shown over the time the copies really
# still took (over the samples with 2 s or more left), and fails unless every rate is within 30%
# of the pace the drive kept and every time left within 40% of the truth.
#
#   sudo /usr/bin/python3 bench/copy_rate_bench.py [BUILD_DIR]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`); the
# script builds tarnwick there. PACES="3800000 1000000" sets the drive's paces in bytes a second,
# CARD_SECONDS=n the time the card takes to write at each (default 90). Needs root, for the mount
# namespace of its own that the drive is mounted in, and Debian's python3-fusepy.
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release"))
PACES = [float(p) for p in os.environ.get("PACES", "3800000 1000000").split()]
WRITE_SECONDS = float(os.environ.get("CARD_SECONDS", "90"))
FAULT_FS = os.path.join(ROOT, "tests/mounts/fault_fs.py")
PYTHON = "/usr/bin/python3"
WARM_UP = 10.0
RATE_BOUND = 0.3
LEFT_BOUND = 0.4
LEFT_FLOOR = 2.0


def in_own_mounts():
    """Runs the script again in a mount namespace of its own, so the drive is mounted there only."""
    if os.environ.get("COPY_RATE_BENCH_INSIDE") == "1":
        return
    if os.geteuid() != 0:
        raise SystemExit("copy_rate_bench: needs root for a mount namespace of its own (run it with sudo)")
    env = dict(os.environ, COPY_RATE_BENCH_INSIDE="1")
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", PYTHON, *sys.argv], env)


def make_card(folder, pace):
    """Photos of 6 s of writing each, a video of 40 s after the first eight, photos after it."""
    photo = int(pace * 6)
    video = int(pace * 40)
    sizes = [photo] * 8 + [video]
    while sum(sizes) < pace * WRITE_SECONDS:
        sizes.append(photo)
    os.makedirs(os.path.join(folder, "DCIM/100CANON"))
    for i, size in enumerate(sizes, 1):
        name = f"IMG_{i:04}.{'MP4' if size == video else 'CR3'}"
        with open(os.path.join(folder, "DCIM/100CANON", name), "wb") as f:
            left = size
            while left > 0:
                n = min(left, 4 << 20)
                f.write(os.urandom(n))
                left -= n
    return sum(sizes), len(sizes)


def mount_drive(work, pace):
    backing = os.path.join(work, "served")
    drive = os.path.join(work, "drive")
    control = os.path.join(work, "faults.json")
    os.makedirs(backing)
    os.makedirs(drive)
    with open(control, "w") as f:
        json.dump({"write_bytes_per_sec": pace}, f)
    server = subprocess.Popen([PYTHON, FAULT_FS, backing, drive, "--control", control])
    for _ in range(500):
        if os.path.ismount(drive):
            return server, drive
        if server.poll() is not None:
            break
        time.sleep(0.01)
    raise SystemExit("copy_rate_bench: fault_fs.py did not mount the drive")


def start_app(work):
    home = os.path.join(work, "home")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_CONFIG_HOME=f"{home}/config")
    out = open(os.path.join(work, "serve.out"), "w+")
    app = subprocess.Popen([os.path.join(BUILD, "tarnwick"), "--serve"], stdout=out, stderr=subprocess.DEVNULL, env=env)
    prefix = "Tarnwick is serving "
    for _ in range(300):
        out.seek(0)
        for line in out.read().splitlines():
            if line.startswith(prefix):
                address, token = line[len(prefix):].split("/#token=")
                return app, address, token
        time.sleep(0.1)
    app.kill()
    raise SystemExit("copy_rate_bench: tarnwick did not start")


def caller(address, token):
    def call(command, args):
        request = urllib.request.Request(f"{address}/ipc/{command}", data=json.dumps(args).encode(), method="POST",
                                         headers={"X-Tarnwick-Token": token, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())
    return call


def measure(pace):
    work = tempfile.mkdtemp(prefix="tarnwick-copy-rate-bench-", dir="/var/tmp")
    server = app = None
    try:
        total, files = make_card(os.path.join(work, "card"), pace)
        server, drive = mount_drive(work, pace)
        app, address, token = start_app(work)
        call = caller(address, token)
        request = {"source": os.path.join(work, "card"), "sourceLabel": "EOS R5", "destinations": [drive],
                   "previewLongEdge": 512, "previewQuality": 85, "pairMode": "both"}
        job = call("start_job", {"request": request})
        started = time.monotonic()
        samples = []
        before_end = started
        while True:
            snapshot = call("get_snapshot", {"jobId": job})
            at = time.monotonic() - started
            d = snapshot["destinations"][0]
            if d["verified"] + d["failed"] >= d["total"]:
                end = (before_end + at) / 2  # the copies ended between the last two looks
                break
            before_end = at
            samples.append((at, d["bytesPerSec"], d.get("secondsLeft")))
            if at > 20 * WRITE_SECONDS:
                raise SystemExit("copy_rate_bench: the copies did not end")
            time.sleep(max(0.0, 0.4 - (time.monotonic() - started - at)))
        kept = total / end
        late = [s for s in samples if s[0] >= WARM_UP]
        rates = [r / kept for _, r, _ in late]
        lefts = [(left / (end - at)) if left is not None else 0.0 for at, _, left in late if end - at >= LEFT_FLOOR]
        print(f"pace {pace / 1e6:.2f} MB/s ({files} files, {total / 1e6:.0f} MB, copied in {end:.1f} s: "
              f"the drive kept {kept / 1e6:.2f} MB/s), {len(late)} looks after the first {WARM_UP:.0f} s:")
        print(f"  rate shown {min(r for _, r, _ in late) / 1e6:.2f}-{max(r for _, r, _ in late) / 1e6:.2f} MB/s, "
              f"{min(rates):.2f}-{max(rates):.2f} of the drive's")
        print(f"  time left shown {min(lefts):.2f}-{max(lefts):.2f} of the true time left (median "
              f"{statistics.median(lefts):.2f}, {len(lefts)} looks with {LEFT_FLOOR:.0f} s or more left)")
        return all(abs(r - 1) <= RATE_BOUND for r in rates) and all(abs(x - 1) <= LEFT_BOUND for x in lefts)
    finally:
        stop(app)
        drive = os.path.join(work, "drive")
        if os.path.ismount(drive):
            subprocess.run(["umount", "-l", drive], check=False)
        stop(server)
        shutil.rmtree(work, ignore_errors=True)


def stop(child):
    if child is None or child.poll() is not None:
        return
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(20)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def main():
    in_own_mounts()
    subprocess.run(["cmake", "--build", BUILD, "--target", "tarnwick"], check=True, stdout=subprocess.DEVNULL)
    good = True
    for pace in PACES:
        good = measure(pace) and good
    if not good:
        raise SystemExit(f"copy_rate_bench: a rate beyond {RATE_BOUND:.0%} of the drive's pace, or a time left "
                         f"beyond {LEFT_BOUND:.0%} of the truth, after the first {WARM_UP:.0f} s")


if __name__ == "__main__":
    main()
