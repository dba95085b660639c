#!/usr/bin/python3
# The rate and the time left the job screen shows for a drive that writes at a steady pace,
# slower than it reads, against what the drive does: `tarnwick --serve` copies a card of
# photos with one large video in the middle onto a folder served through FUSE by
# tests/mounts/fault_fs.py at that pace, and the job's snapshot is read every 400 ms, as the page
# reads it. For each case it prints, over the samples after the first 10 s, the range of the
# rate shown and the range and median of the time left shown over the time the copies really
# still took (over the samples with 2 s or more left), and how many of those fell outside 40%; and
# fails unless every rate is within 30% of the pace the drive kept and every time left within 40%
# of the truth.
#
# A case is a write pace in bytes a second, "/" and a read pace for a drive whose reading back
# takes time too, and "@A+P" to pause the job A s into the copies for P s: while it is paused the
# drive must show no rate and no time left, and from 5 s after the resume on its time left is
# judged as above (the truth then is the copies' own time still to come, the pause's left out).
#
# Then the new-job screen's estimate: a card copied onto two such drives at once, each measured
# with drive_speed and the card with source_speed as the page measures them, the page's own
# estimate (web/src/newJob.ts, run in node) beside the copies' time and the whole job's.
#
#   sudo /usr/bin/python3 bench/copy_rate_bench.py [BUILD_DIR]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`); the
# script builds tarnwick there. PACES="3800000 1000000 2000000/3000000 3800000@30+15" sets the
# cases, CARD_SECONDS=n the time the card takes to write at each (default 90); ESTIMATE="20000000/
# 30000000 600" the two drives' pace and the estimate's card in MB ("" leaves it out). Needs root,
# for the mount namespace of its own that the drives are mounted in, and Debian's python3-fusepy.
# COPY_RATE_BENCH_SHOW=1 prints every look that fell outside its bound.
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
PACES = os.environ.get("PACES", "3800000 1000000 2000000/3000000 3800000@30+15").split()
ESTIMATE = os.environ.get("ESTIMATE", "20000000/30000000 600").split()
WRITE_SECONDS = float(os.environ.get("CARD_SECONDS", "90"))
FAULT_FS = os.path.join(ROOT, "tests/mounts/fault_fs.py")
PYTHON = "/usr/bin/python3"
WARM_UP = 10.0
RATE_BOUND = 0.3
LEFT_BOUND = 0.4
LEFT_FLOOR = 2.0
RESUME_GRACE = 5.0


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


def parse_case(case):
    """"3800000", "2000000/3000000", "3800000@30+15": the write pace, the read pace or None, and
    the pause (its start and length in seconds) or None."""
    pause = None
    if "@" in case:
        case, at = case.split("@")
        start, length = at.split("+")
        pause = (float(start), float(length))
    write, _, read = case.partition("/")
    return float(write), (float(read) if read else None), pause


def mount_drive(work, pace, read_pace=None, name="drive"):
    backing = os.path.join(work, f"{name}-served")
    drive = os.path.join(work, name)
    control = os.path.join(work, f"{name}-faults.json")
    os.makedirs(backing)
    os.makedirs(drive)
    faults = {"write_bytes_per_sec": pace}
    if read_pace:
        faults["read_bytes_per_sec"] = read_pace
    with open(control, "w") as f:
        json.dump(faults, f)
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


def measure(case):
    pace, read_pace, pause = parse_case(case)
    work = tempfile.mkdtemp(prefix="tarnwick-copy-rate-bench-", dir="/var/tmp")
    server = app = None
    try:
        total, files = make_card(os.path.join(work, "card"), pace)
        server, drive = mount_drive(work, pace, read_pace)
        app, address, token = start_app(work)
        call = caller(address, token)
        request = {"source": os.path.join(work, "card"), "sourceLabel": "EOS R5", "destinations": [drive],
                   "previewLongEdge": 512, "previewQuality": 85, "pairMode": "both"}
        job = call("start_job", {"request": request})
        started = time.monotonic()
        samples = []
        still = []  # the looks while paused: (at, rate, time left)
        before_end = started
        paused_at = resumed_at = None
        while True:
            snapshot = call("get_snapshot", {"jobId": job})
            at = time.monotonic() - started
            d = snapshot["destinations"][0]
            if d["verified"] + d["failed"] >= d["total"]:
                end = (before_end + at) / 2  # the copies ended between the last two looks
                break
            before_end = at
            if pause and paused_at is None and at >= pause[0]:
                call("pause_job", {"jobId": job})
                paused_at = time.monotonic() - started
            elif paused_at is not None and resumed_at is None:
                if at >= paused_at + pause[1]:
                    call("resume_job", {"jobId": job})
                    resumed_at = time.monotonic() - started
                elif at >= paused_at + 1.0:
                    still.append((at, d["bytesPerSec"], d.get("secondsLeft")))
            elif resumed_at is None or at >= resumed_at + RESUME_GRACE:
                samples.append((at, d["bytesPerSec"], d.get("secondsLeft")))
            if at > 20 * WRITE_SECONDS:
                raise SystemExit("copy_rate_bench: the copies did not end")
            time.sleep(max(0.0, 0.4 - (time.monotonic() - started - at)))
        held = (resumed_at - paused_at) if resumed_at is not None else 0.0
        kept = total / (end - held)

        def truth(at):
            return end - at - (held if resumed_at is not None and at < paused_at else 0.0)

        late = [s for s in samples if s[0] >= WARM_UP]
        rates = [r / kept for _, r, _ in late]
        lefts = [(left / truth(at)) if left is not None else 0.0 for at, _, left in late if truth(at) >= LEFT_FLOOR]
        outside = sum(1 for x in lefts if abs(x - 1) > LEFT_BOUND)
        label = f"writes {pace / 1e6:.2f} MB/s" + (f", reads back {read_pace / 1e6:.2f} MB/s" if read_pace else "")
        print(f"{label} ({files} files, {total / 1e6:.0f} MB, copied in {end - held:.1f} s: "
              f"the drive kept {kept / 1e6:.2f} MB/s), {len(late)} looks judged:")
        if pause:
            moving = [s for s in still if s[1] != 0 or s[2] is not None]
            print(f"  paused {paused_at:.1f}-{resumed_at:.1f} s: {len(moving)} of {len(still)} looks showed a rate or a "
                  f"time left (rate up to {max((s[1] for s in still), default=0) / 1e6:.2f} MB/s); judged from "
                  f"{RESUME_GRACE:.0f} s after the resume")
        print(f"  rate shown {min(r for _, r, _ in late) / 1e6:.2f}-{max(r for _, r, _ in late) / 1e6:.2f} MB/s, "
              f"{min(rates):.2f}-{max(rates):.2f} of the drive's")
        print(f"  time left shown {min(lefts):.2f}-{max(lefts):.2f} of the true time left (median "
              f"{statistics.median(lefts):.2f}, {len(lefts)} looks with {LEFT_FLOOR:.0f} s or more left, "
              f"{outside} ({outside / len(lefts):.0%}) outside {LEFT_BOUND:.0%})")
        if os.environ.get("COPY_RATE_BENCH_SHOW") == "1":
            # Every look judged outside its bound, to see where in the copy they fall.
            for at, r, left in late:
                t = truth(at)
                off_rate = abs(r / kept - 1) > RATE_BOUND
                off_left = t >= LEFT_FLOOR and abs((left or 0.0) / t - 1) > LEFT_BOUND
                if off_rate or off_left:
                    print(f"    at {at:.1f} s: rate {r / 1e6:.2f} MB/s, time left {left} s, truth {t:.1f} s")
        good = all(abs(r - 1) <= RATE_BOUND for r in rates) and outside == 0
        if pause:
            good = good and not [s for s in still if s[1] != 0 or s[2] is not None]
        return good
    finally:
        stop(app)
        drive = os.path.join(work, "drive")
        if os.path.ismount(drive):
            subprocess.run(["umount", "-l", drive], check=False)
        stop(server)
        shutil.rmtree(work, ignore_errors=True)


def page_estimate(scan_bytes, source_speed, drives):
    """The new-job screen's own estimate of the copy, from web/src/newJob.ts run in node."""
    script = f"""
import {{ loadPageModule }} from {json.dumps(os.path.join(ROOT, "tests/web/load.mjs"))};
const n = await loadPageModule("newJob.ts");
const state = {{ mode: "copy", selectFirst: false, scan: {{ bytes: {scan_bytes} }},
  locals: {json.dumps(drives)} }};
console.log(JSON.stringify(n.copySeconds(state, {source_speed})));
"""
    out = subprocess.run(["node", "--input-type=module", "-e", script], cwd=ROOT, check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def estimate(pace_text, card_mb):
    """The new-job screen's estimate for a card onto two drives at once against the copies' own time."""
    write, _, read = pace_text.partition("/")
    work = tempfile.mkdtemp(prefix="tarnwick-copy-estimate-bench-", dir="/var/tmp")
    servers = []
    app = None
    try:
        card = os.path.join(work, "card")
        os.makedirs(os.path.join(card, "DCIM/100CANON"))
        for i in range(max(1, card_mb // 25)):
            with open(os.path.join(card, f"DCIM/100CANON/IMG_{i + 1:04}.CR3"), "wb") as f:
                for _ in range(25):
                    f.write(os.urandom(1000000))
        drives = []
        for name in ("SSD_A", "SSD_B"):
            server, drive = mount_drive(work, float(write), float(read) if read else None, name)
            servers.append(server)
            drives.append(drive)
        app, address, token = start_app(work)
        call = caller(address, token)
        scan = call("scan_source", {"path": card, "filters": None})
        source_speed = call("source_speed", {"path": card})
        # Each drive measured as the page measures it: once added, with its details.
        locals_ = [{"path": d, "role": "full", "speed": call("drive_speed", {"path": d}), "drive": call("drive_info", {"path": d})}
                   for d in drives]
        guess = page_estimate(scan["bytes"], source_speed, locals_)
        request = {"source": card, "sourceLabel": "EOS R5", "destinations": drives, "previewLongEdge": 512,
                   "previewQuality": 85, "pairMode": "both"}
        began = time.monotonic()
        job = call("start_job", {"request": request})
        while True:
            snapshot = call("get_snapshot", {"jobId": job})
            if not snapshot["running"]:
                break
            time.sleep(0.2)
        whole = time.monotonic() - began
        copy = snapshot["copySeconds"]
        speeds = ", ".join(f"{d['speed']:.1f}" for d in locals_)
        print(f"estimate, two drives writing {float(write) / 1e6:.0f} MB/s" +
              (f" and reading back {float(read) / 1e6:.0f} MB/s" if read else "") +
              f", a card of {scan['bytes'] / 1e6:.0f} MB: the card measured {source_speed:.0f} MB/s, the drives "
              f"{speeds} MB/s; the page's estimate {guess:.1f} s, the copies took {copy:.1f} s and the whole job "
              f"{whole:.1f} s ({guess / copy:.2f}x and {guess / whole:.2f}x)")
    finally:
        stop(app)
        for d in ("SSD_A", "SSD_B"):
            path = os.path.join(work, d)
            if os.path.ismount(path):
                subprocess.run(["umount", "-l", path], check=False)
        for server in servers:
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
    for case in PACES:
        good = measure(case) and good
    if ESTIMATE:
        estimate(ESTIMATE[0], int(ESTIMATE[1]) if len(ESTIMATE) > 1 else 600)
    if not good:
        raise SystemExit(f"copy_rate_bench: a rate beyond {RATE_BOUND:.0%} of the drive's pace, or a time left "
                         f"beyond {LEFT_BOUND:.0%} of the truth, after the first {WARM_UP:.0f} s")


if __name__ == "__main__":
    main()
