#!/usr/bin/python3
"""A folder served through FUSE, as a drive or a card without a device of its own (the sshfs,
rclone or gocryptfs kind) is, that fails on command the way failing hardware does.

    fault_fs.py BACKING MOUNT_POINT [--fsname NAME] [--control FILE] [--direct-io | --kernel-cache]

Serves BACKING at MOUNT_POINT in the foreground until unmounted. With --direct-io every read
reaches this server, as every read of a card reaches the card once its cached pages are gone.
With --kernel-cache the kernel keeps a file's pages from one open to the next, as it keeps a
vfat or exfat card's: a read served from those pages never reaches this server. Without either,
the pages of a file are dropped when it is opened again, but readers that have it open at the
same time share them. FILE, read again whenever it changes, holds a JSON object of the faults to
play:
    {"flip_read": {"name": "IMG_0007.JPG", "times": 1}}   a read of that file (by its last path
        component) from its start gives its first byte changed, another way each time, `times`
        times in all;
    {"read_error": {"name": "IMG_0003.JPG"}}               every read of it fails with EIO;
    {"full": true}                                          every write fails with ENOSPC;
    {"read_only": true}                                     every change fails with EROFS;
    {"write_error": true}                                   every write fails with EIO;
    {"write_error": {"errno": "ECONNABORTED"}}              every write fails with that errno;
    {"mkdir_error": true}                                   every folder made fails with EIO;
    {"slow_fsync": {"name": "ingest.db", "seconds": 6}}     a flush of that file to disk takes
        that long, as on a disk busy with other writers;
    {"stall_write": true}                                   every write hangs, as on a drive that
        stopped answering, until the fault is taken away (FILE + ".stalled" is made when one
        begins to hang);
    {"stall_read": {"name": "MVI_0001.MP4", "from": 2097152}}  every read of it from that offset
        on hangs the same way, as on a card that stopped answering in the middle of a file;
    {"write_bytes_per_sec": 4000000}                        every write takes the time its bytes
        take at that pace, one write after the other, as on a drive that writes no faster
        (reads keep their own pace);
    {"read_bytes_per_sec": 3000000}                         every read takes the time its bytes
        take at that pace, one read after the other, beside the writes' own pace (a drive that
        reads back no faster; only reads that reach this server, see --kernel-cache).
A fault with a "times" count is played that often, then no more.
"""

import argparse
import errno
import json
import os
import threading
import time

import fusepy


class FaultFS(fusepy.Operations):
    def __init__(self, backing, control):
        self.backing = os.path.realpath(backing)
        self.control = control
        self.mutex = threading.Lock()
        self.faults = {}
        self.control_stamp = None
        self.played = {}
        self.pace_mutex = threading.Lock()
        self.free_at = {}

    # ---- faults ---------------------------------------------------------------------------

    def _faults(self):
        if not self.control:
            return {}
        try:
            stamp = os.stat(self.control).st_mtime_ns
        except OSError:
            return {}
        with self.mutex:
            if stamp != self.control_stamp:
                try:
                    with open(self.control) as f:
                        self.faults = json.load(f)
                except (OSError, ValueError):
                    self.faults = {}
                self.control_stamp = stamp
                self.played = {}
            return self.faults

    def _plays(self, kind, path):
        """How many times the fault has played before this one (0, 1, ...), or None when it does
        not play now."""
        fault = self._faults().get(kind)
        if not fault:
            return None
        done = 0
        if isinstance(fault, dict):
            if fault.get("name") and os.path.basename(path) != fault["name"]:
                return None
            times = fault.get("times")
            with self.mutex:
                done = self.played.get(kind, 0)
                if times is not None and done >= times:
                    return None
                self.played[kind] = done + 1
        return done

    def _errno(self, kind, default):
        """The errno the fault names, or `default`."""
        fault = self._faults().get(kind)
        name = fault.get("errno") if isinstance(fault, dict) else None
        return getattr(errno, name) if name else default

    def _changes(self):
        if self._plays("read_only", "") is not None:
            raise fusepy.FuseOSError(errno.EROFS)

    # ---- the passthrough ------------------------------------------------------------------

    def _full(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def access(self, path, mode):
        if not os.access(self._full(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = os.lstat(self._full(path))
        keys = ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink", "st_size", "st_uid")
        out = {key: getattr(st, key) for key in keys}
        out["st_mtime"] = st.st_mtime_ns / 1e9
        return out

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def readlink(self, path):
        return os.readlink(self._full(path))

    def statfs(self, path):
        sv = os.statvfs(self._full(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {key: getattr(sv, key) for key in keys}

    def mkdir(self, path, mode):
        self._changes()
        if self._plays("mkdir_error", path) is not None:
            raise fusepy.FuseOSError(errno.EIO)
        os.mkdir(self._full(path), mode)

    def rmdir(self, path):
        self._changes()
        os.rmdir(self._full(path))

    def unlink(self, path):
        self._changes()
        os.unlink(self._full(path))

    def rename(self, old, new):
        self._changes()
        os.rename(self._full(old), self._full(new))

    def link(self, target, name):
        self._changes()
        os.link(self._full(name), self._full(target))

    def chmod(self, path, mode):
        self._changes()
        os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        self._changes()
        os.chown(self._full(path), uid, gid)

    def utimens(self, path, times=None):
        self._changes()
        os.utime(self._full(path), times)

    def truncate(self, path, length, fh=None):
        self._changes()
        with open(self._full(path), "r+b") as f:
            f.truncate(length)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            self._changes()
        return os.open(self._full(path), flags)

    def create(self, path, mode, fi=None):
        self._changes()
        return os.open(self._full(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def _stall(self, kind, path):
        if self._plays(kind, path) is not None:
            with open(self.control + ".stalled", "w"):
                pass
            while self._plays(kind, path) is not None:
                time.sleep(0.05)

    def read(self, path, length, offset, fh):
        stall = self._faults().get("stall_read")
        if not isinstance(stall, dict) or offset >= stall.get("from", 0):
            self._stall("stall_read", path)
        if self._plays("read_error", path) is not None:
            raise fusepy.FuseOSError(errno.EIO)
        # At its offset, never through the handle's position: the kernel sends several reads of
        # one open file at once (read-ahead), each on a thread of its own, and a seek then a read
        # would let one read take another's place and return the bytes of another offset.
        data = os.pread(fh, length, offset)
        self._pace("read_bytes_per_sec", len(data))
        if data and offset == 0:
            played = self._plays("flip_read", path)
            if played is not None:
                data = bytes([data[0] ^ (1 << (played % 8))]) + data[1:]
        return data

    def _pace(self, kind, size):
        """Holds a read or a write for the time its `size` bytes take at the pace `kind` names;
        reads and writes each keep a pace of their own."""
        pace = self._faults().get(kind)
        if not pace:
            return
        with self.pace_mutex:
            now = time.monotonic()
            # One that comes a moment late (the sleep before it overslept, the kernel took its
            # time) follows on from the one before, as if the drive had been busy all along.
            until = max(self.free_at.get(kind, 0.0), now - 0.05) + size / pace
            self.free_at[kind] = until
        delay = until - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def write(self, path, data, offset, fh):
        self._changes()
        self._stall("stall_write", path)
        self._pace("write_bytes_per_sec", len(data))
        if self._plays("full", path) is not None:
            raise fusepy.FuseOSError(errno.ENOSPC)
        if self._plays("write_error", path) is not None:
            raise fusepy.FuseOSError(self._errno("write_error", errno.EIO))
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        slow = self._faults().get("slow_fsync")
        if self._plays("slow_fsync", path) is not None:
            time.sleep(slow.get("seconds", 1))
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("backing")
    parser.add_argument("mount_point")
    parser.add_argument("--fsname", default=None)
    parser.add_argument("--control", default=None)
    pages = parser.add_mutually_exclusive_group()
    pages.add_argument("--direct-io", action="store_true")
    pages.add_argument("--kernel-cache", action="store_true")
    args = parser.parse_args()
    options = {}
    if args.direct_io:
        options["direct_io"] = True
    if args.kernel_cache:
        options["kernel_cache"] = True
    fusepy.FUSE(FaultFS(args.backing, args.control), args.mount_point, foreground=True, nothreads=False,
                fsname=args.fsname or os.path.realpath(args.backing), allow_other=os.geteuid() == 0, **options)


if __name__ == "__main__":
    main()
