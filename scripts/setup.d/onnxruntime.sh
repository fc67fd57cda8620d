#!/usr/bin/env bash
# ONNX Runtime's shared library (x64 Linux, CPU provider) for the object detector, taken from the
# npm package onnxruntime-node 1.20.1 without running its install script, which downloads more
# from the internet. The library lands in third_party/onnxruntime/, where platform/onnx looks for
# it in a build tree. Safe to run again: a library with the right hash is left alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dest="$root/third_party/onnxruntime"
lib="$dest/libonnxruntime.so.1"
want=b7ccdd4204a273d0f2812958c7b074f3632d1de3ab91252a8791fe6da7046d19
inner=package/bin/napi-v3/linux/x64/libonnxruntime.so.1
if [ -f "$lib" ] && [ "$(sha256sum "$lib" | cut -d' ' -f1)" = "$want" ]; then
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# npm pack checks the tarball against the registry's integrity record; nothing is executed.
(cd "$tmp" && npm pack --silent onnxruntime-node@1.20.1 >/dev/null)
tar -xzf "$tmp/onnxruntime-node-1.20.1.tgz" -C "$tmp" "$inner"
got=$(sha256sum "$tmp/$inner" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then
  echo "setup: libonnxruntime.so.1 has sha256 $got, expected $want" >&2
  exit 1
fi
mkdir -p "$dest"
cp "$tmp/$inner" "$lib.part"
chmod 0644 "$lib.part"
mv -f "$lib.part" "$lib"
echo "setup: ONNX Runtime 1.20.1 in $dest"
