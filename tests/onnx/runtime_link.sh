#!/usr/bin/env bash
# ONNX Runtime's link beside the program is a step of the build, not of the configure: a build
# tree configured before the npm packages were installed stops its build with a sentence saying
# what to run, and once the package is there the next build links the program's copy beside it
# (and follows a newer napi folder). The tree is configured anew in a temporary folder, with its
# own node_modules folder, and only the link and its dependants' order are built and read.
# Usage: runtime_link.sh <source folder> <a real libonnxruntime.so.1>
set -euo pipefail
src=$1
library=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build
modules=$tmp/node_modules

cmake -S "$src" -B "$build" -G Ninja -DTARNWICK_NODE_MODULES="$modules" -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; echo "the configure without the npm packages failed"; exit 1; }

# The program (and everything built on the core) is built after the link. grep reads the whole
# list: one that stopped at the match (-q) could end ninja with SIGPIPE, which pipefail counts.
ninja -C "$build" -t inputs tarnwick | grep -x src/onnxruntime_link >/dev/null ||
  { echo "building tarnwick doesn't make ONNX Runtime's link first"; exit 1; }

# Not installed: the build says what to run.
status=0
cmake --build "$build" --target onnxruntime_link >"$tmp/build.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || { cat "$tmp/build.log"; echo "the build without ONNX Runtime went on"; exit 1; }
# CMake wraps the sentence over lines.
tr -s ' \n' ' ' <"$tmp/build.log" | grep -q "ONNX Runtime is not installed: .* Run tools/install.sh, then build again." ||
  { cat "$tmp/build.log"; echo "the failed build doesn't say what to run"; exit 1; }
[ ! -e "$build/libonnxruntime.so.1" ] || { echo "a link was left without its library"; exit 1; }

# Installed after the configure: the next build links it.
mkdir -p "$modules/onnxruntime-node/bin/napi-v6/linux/x64"
ln -s "$(realpath "$library")" "$modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1"
cmake --build "$build" --target onnxruntime_link >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; echo "the build failed with ONNX Runtime installed"; exit 1; }
linked=$(readlink "$build/libonnxruntime.so.1" || true)
[ "$linked" = "$modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1" ] ||
  { ls -la "$build"; echo "the build didn't link ONNX Runtime beside the program (got '$linked')"; exit 1; }
cmp -s "$build/libonnxruntime.so.1" "$library" || { echo "the link doesn't reach the library"; exit 1; }

# A newer package's folder takes its place at the next build.
mkdir -p "$modules/onnxruntime-node/bin/napi-v7/linux/x64"
ln -s "$(realpath "$library")" "$modules/onnxruntime-node/bin/napi-v7/linux/x64/libonnxruntime.so.1"
cmake --build "$build" --target onnxruntime_link >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
[ "$(readlink "$build/libonnxruntime.so.1")" = "$modules/onnxruntime-node/bin/napi-v7/linux/x64/libonnxruntime.so.1" ] ||
  { echo "the link didn't follow the newer package"; exit 1; }
echo "ONNX Runtime is linked beside the program by the build, whenever the package came"
