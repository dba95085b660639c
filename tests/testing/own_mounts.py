#!/usr/bin/python3
"""Runs a command that sees only the mounts its test makes: none of the machine's cards.

    own_mounts.py [--private] [--report-skip] [--tmpfs OPTIONS PATH]... -- COMMAND [ARG...]

The application takes every mounted volume with a DCIM folder for a card, wherever it is
mounted, so a camera card in the developer's reader (or a FUSE drive with a DCIM folder) would
show in every test that starts it. COMMAND therefore runs in a mount namespace of its own, made
private first so that nothing the machine mounts meanwhile reaches it, in which an empty
read-only tmpfs covers each mount that the application would take for a card. Then each
--tmpfs PATH gets a fresh tmpfs mounted with OPTIONS (PATH is made when missing), and COMMAND
replaces this process: its process id is the one this was started with, and
/proc/<that id>/root and nsenter -t <that id> reach its namespace. COMMAND is started with
TARNWICK_OWN_MOUNTS=1 in its environment, so that a script started through this can tell.
--private asks for the namespace even without a --tmpfs, for a test that mounts in it later.

As root the namespace is always made. A user gets one (a user namespace in which it is root, as
tests/mounts do) only when there is something to hide or to mount: in it the user may read its
own files whatever their modes, which a test of a refused read would not see. Where no namespace
can be made and one is needed, this prints "skipped: <why>" and ends with status 77 without
starting COMMAND; with --report-skip (a script test that hands itself over to this) it also adds
"<command name>\\t<why>" to $TARNWICK_SKIP_REPORT when that is set, as script tests report skips.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

# The filesystems the application's card finder never looks into (the pseudo and network ones of
# src/platform/mounts.cc), so never cards; looking into one here could mount something (autofs)
# or wait on the network.
NETWORK = {b"nfs", b"nfs4", b"cifs", b"smb3", b"smbfs", b"ncpfs", b"9p", b"afs", b"ceph", b"glusterfs",
           b"lustre", b"gpfs", b"davfs", b"coda", b"fuse.sshfs", b"fuse.rclone", b"fuse.s3fs",
           b"fuse.glusterfs", b"fuse.gvfsd-fuse", b"fuse.curlftpfs", b"fuse.davfs2", b"fuse.cephfs"}
NOT_LOOKED_INTO = NETWORK | {b"autofs", b"proc", b"sysfs", b"devtmpfs", b"devpts", b"cgroup", b"cgroup2",
                             b"securityfs", b"debugfs", b"tracefs", b"mqueue", b"bpf", b"pstore", b"configfs",
                             b"fusectl", b"binfmt_misc", b"hugetlbfs", b"nsfs", b"efivarfs", b"rpc_pipefs",
                             b"selinuxfs", b"nfsd", b"devfs"}


def unescape(field):
    # The kernel writes a blank, tab, line feed or backslash in a path as \ and three octal digits.
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8) & 0xFF]), field)


def cards():
    """The mount points the application would take for cards now, as it decides: the last entry
    on each mount point, not a pseudo or network filesystem, named in UTF-8, a DCIM folder (or a
    link to one) at its root."""
    visible = {}
    with open("/proc/self/mountinfo", "rb") as table:
        for line in table:
            fields = line.split()
            if len(fields) < 10 or b"-" not in fields[6:]:
                continue
            dash = fields.index(b"-", 6)
            if len(fields) < dash + 3:
                continue
            visible[os.path.normpath(unescape(fields[4]))] = (fields[dash + 1], fields[dash + 2])
    found = []
    for where, (kind, source) in sorted(visible.items()):
        if kind in NOT_LOOKED_INTO or ((kind == b"fuse" or kind.startswith(b"fuse.")) and b"://" in source):
            continue
        try:
            where.decode("utf-8")
        except UnicodeDecodeError:
            continue
        if os.path.isdir(os.path.join(where, b"DCIM")):
            found.append(where)
    return found


def within(path, prefix):
    return path == prefix or path.startswith(prefix.rstrip(b"/") + b"/")


def skip(command, why, report_skip):
    print(f"skipped: {why}", flush=True)
    report = os.environ.get("TARNWICK_SKIP_REPORT")
    if report_skip and report:
        with open(report, "a") as out:
            out.write(f"{os.path.basename(command[0])}\t{why}\n")
    sys.exit(SKIP)


def run(command):
    os.environ["TARNWICK_OWN_MOUNTS"] = "1"
    try:
        os.execvp(command[0], command)
    except OSError as e:
        sys.exit(f"own_mounts.py: {command[0]} could not be started: {e.strerror}")


def mount(options, source, where):
    # -n: mount's own table in /run is the machine's, and in a user namespace writing it fails.
    done = subprocess.run(["mount", "-n", "-t", "tmpfs", "-o", options, source, where], capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit(f"own_mounts.py: no tmpfs could be mounted on {os.fsdecode(where)}: {done.stderr.strip()}")


def inside(tmpfs, command, report_skip):
    """In the namespace: covers the machine's cards, mounts the test's own, starts COMMAND."""
    needed = [os.getcwd(), tempfile.gettempdir(), shutil.which(command[0]) or command[0], *(p for _, p in tmpfs)]
    needed = [os.fsencode(os.path.realpath(p)) for p in needed]
    hidden = []
    for card in cards():
        if any(within(card, h) for h in hidden):
            continue  # under a card covered already
        holding = next((p for p in needed if within(p, card)), None)
        if holding is not None:
            skip(command, f"the card mounted at {os.fsdecode(card)} holds {os.fsdecode(holding)}, which this test "
                          "needs, so it cannot be hidden from the application; take the card out to run it",
                 report_skip)
        mount("ro,size=4k,mode=0755", "hidden-card", card)
        hidden.append(card)
    left = cards()
    if left:
        sys.exit(f"own_mounts.py: the cards at {', '.join(map(os.fsdecode, left))} still show after hiding")
    for options, where in tmpfs:
        os.makedirs(where, exist_ok=True)
        mount(options, "tmpfs", where)
    run(command)


def namespace_problem(unshare):
    """Why no namespace can be made here with these unshare arguments, or None when one can."""
    try:
        tried = subprocess.run(["unshare", *unshare, "--", "mount", "-n", "-t", "tmpfs", "tmpfs", tempfile.gettempdir()],
                               capture_output=True, text=True)
    except OSError as e:
        return f"unshare could not run: {e.strerror}"
    if tried.returncode != 0:
        return tried.stderr.strip() or f"unshare ended with {tried.returncode}"
    return None


def main(argv):
    start_inside = private = report_skip = False
    tmpfs = []
    flags = (["--inside"], ["--private"], ["--report-skip"])
    while argv[:1] in flags or (argv[:1] == ["--tmpfs"] and len(argv) >= 3):
        if argv[0] == "--tmpfs":
            tmpfs.append((argv[1], os.path.abspath(argv[2])))
            argv = argv[3:]
            continue
        start_inside = start_inside or argv[0] == "--inside"
        private = private or argv[0] == "--private"
        report_skip = report_skip or argv[0] == "--report-skip"
        argv = argv[1:]
    if argv[:1] != ["--"] or len(argv) < 2:
        sys.exit(__doc__.split("\n\n")[1])
    command = argv[1:]
    if start_inside:
        inside(tmpfs, command, report_skip)

    root = os.getuid() == 0
    mounts = private or bool(tmpfs)
    found = cards()
    if not root and not mounts and not found:
        run(command)
    unshare = [*([] if root else ["--map-root-user"]), "--mount", "--propagation", "private"]
    problem = namespace_problem(unshare)
    if problem:
        if not mounts and not found:
            run(command)  # nothing on the machine to hide, and nothing to mount
        why = "its own mounts need" if mounts else f"the card mounted at {os.fsdecode(found[0])} can be hidden only in"
        skip(command, f"{why} a mount namespace of its own, and none can be made here ({problem})", report_skip)
    restart = ["unshare", *unshare, "--", sys.executable, os.path.abspath(__file__), "--inside",
               *(["--report-skip"] if report_skip else [])]
    for options, where in tmpfs:
        restart += ["--tmpfs", options, where]
    os.execvp("unshare", [*restart, "--", *command])


if __name__ == "__main__":
    main(sys.argv[1:])
