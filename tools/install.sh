#!/usr/bin/env bash
# Installs everything Tarnwick needs to build, run and test on Debian 12: Debian packages, the
# project's own Node.js (tools/install_node) and the npm packages pinned in package-lock.json.
# `tools/install.sh run` installs only what building and running the program needs. Safe to run
# again; quiet when all is there, but for the line that names the Node.js it uses.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and running the program needs (tools/start) ...
packages=(
  # build
  build-essential cmake ninja-build pkg-config mold
  # libraries
  libsqlite3-dev libfmt-dev nlohmann-json3-dev libcpp-httplib-dev libbrotli-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev libexpat1-dev libblkid-dev libglib2.0-dev
  libxxhash-dev libcurl4-openssl-dev libsecret-1-dev libssl-dev
  # update packages carry minisign signatures, checked with libsodium
  libsodium-dev
  # the face models run on OpenCV's DNN module, linked into the program
  libopencv-dnn-dev
  # run time: the opener hands web and mail addresses and files to xdg-open, and asks the file
  # manager to show a file in its folder with dbus-send
  xdg-utils dbus-bin
  # the apply mode unpacks update packages (.tar.gz) with libarchive
  libarchive-dev
  # the tiny models of the face, culling and search models' shapes (the tests', and the demo's in
  # tools/start) are made with ONNX's Python package; the demo's model host makes its https
  # certificates with the openssl tool
  python3-onnx python3-numpy openssl
  # tools/install_node fetches the project's Node.js from the npm registry over https
  python3 ca-certificates
)
# ... and what the tests, fuzzing and benchmarks add (tools/test, or `tools/install.sh all`).
if [ "${1:-all}" = all ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth chromium
    # the window tests read what the X server says of the window with xprop, and stand in for the
    # desktop's file manager on the session bus with GLib's Python binding
    x11-utils python3-gi
    # the drop test's file manager is a GTK window (GTK's Python binding) whose drags the X
    # server's XTest extension makes, and it reads the page back over the desktop's accessibility
    # bus
    gir1.2-gtk-3.0 libxtst6 at-spi2-core
    # a window manager, so that a second start is seen as a desktop user meets it: frames, and
    # focus kept from a start whose time is older than the user's last action
    metacity
    libimage-exiftool-perl clang-14 libclang-rt-14-dev libvips-tools dbus-daemon e2fsprogs gnome-keyring xxhash
    # xmllint: sidecars must be well-formed XML with namespaces, as exiv2 and Lightroom read them
    libxml2-utils
    # the benchmarks read peak memory with /usr/bin/time; the cull's peer is djpeg
    time libjpeg-turbo-progs
    # the photo query's peer is numpy on OpenBLAS, as a photographer's numpy bundles it: Debian's
    # numpy takes it through the libblas.so.3 alternative once installed
    libopenblas0-pthread
    # tests sign update packages with a key pair made at test time
    minisign
    # the script tests and benchmarks call `tarnwick --serve` over HTTP and read its JSON answers;
    # the damaged-store test finds the pages of the program's SQLite files with the sqlite3 tool
    curl jq sqlite3
    # the demo's start test holds the stand-ins' output files with strace, as a loaded machine does,
    # and finds the app and the stand-ins it started with pgrep and pkill
    strace procps
    # the drive tests make FAT32, exFAT and NTFS images and mount them through FUSE, as desktops
    # without the kernel's drivers do, and serve folders through FUSE as drives without a device
    # of their own that fail on command (tests/mounts/fault_fs.py)
    dosfstools exfatprogs exfat-fuse fusefat ntfs-3g python3-fusepy
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A fresh desktop's first boot runs unattended upgrades, which hold apt's locks for minutes. apt
# can wait for the dpkg lock (DPkg::Lock::Timeout) but not for the package lists' lock, and waits
# without a word, so each apt-get is tried again here while another package manager holds a lock,
# for up to ten minutes, saying once what it waits for. A refused lock changes nothing, so trying
# again is safe.
apt_wait=600
apt_get() {
  local waited=0 said=0 errors
  errors=$(mktemp)
  until "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$errors"; do
    if ! grep -q "Could not get lock" "$errors" || ((waited >= apt_wait)); then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    if ((!said)); then
      echo "Another package manager (unattended upgrades, a software centre or apt) is busy: waiting up to $((apt_wait / 60)) minutes for it to finish." >&2
      said=1
    fi
    sleep 5
    waited=$((waited + 5))
  done
  cat "$errors" >&2
  rm -f "$errors"
}

if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "tools/install.sh needs root to install ${#missing[@]} Debian packages, and this machine has no sudo: run it as root, or install sudo and add yourself to the sudo group." >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing Debian packages: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js and npm: the project's own, pinned in tools/node/package-lock.json and put first on PATH
# by every script, whatever Node.js the machine has. The official build reads only its own
# certificate authorities; the machine's (a proxy's own among them) are added for npm's fetches.
tools/install_node
export PATH="$PWD/.node/bin:$PATH"
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

# npm packages: reinstall only when a lock file changed since the last install. Install scripts
# stay off: onnxruntime-node's would fetch GPU libraries from outside the registry, and the
# library Tarnwick loads (bin/napi-v*/linux/x64/libonnxruntime.so.1) is inside its tarball;
# esbuild finds its native binary without its script, and the reference tokenizer of the search
# tests (`tokenizers`) carries its native binaries inside its tarball.
# .npmrc makes npm refuse a Node.js outside package.json's engines (engine-strict).
stamp=node_modules/.tarnwick-installed
if ! cat package-lock.json tools/node/package-lock.json | cmp -s - "$stamp" 2>/dev/null; then
  echo "Installing npm packages"
  # No progress spinner: its control characters end up in whatever log the output goes to.
  npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier --no-progress --loglevel=error
  cat package-lock.json tools/node/package-lock.json >"$stamp"
fi
