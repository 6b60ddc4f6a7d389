#!/usr/bin/env bash
# Makes screenshots of the server window under Xvfb: corvelpc (with the
# missing-driver failure this machine shows), the window with no phone, with
# one phone connected, the feedback dialog, its refusal of an empty address,
# after a failed update check, and with four phones (one named in Chinese). Usage: scripts/screenshots.sh linux|windows [OUTDIR] [SCALE]
# (OUTDIR defaults to build/screenshots/<target>, SCALE, the display's scale
# factor, to 1). Builds the target first.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-linux}
out=${2:-build/screenshots/$target}
scale=${3:-1}

case "$target" in
  linux)
    cmake --preset linux-asan >/dev/null
    cmake --build --preset linux-asan -j 6 --target corvelpc window_host
    exec /usr/bin/python3 tests/window/window_e2e.py --corvelpc build/linux-asan/bin/corvelpc \
      --host build/linux-asan/bin/window_host --scale "$scale" --keep "$out"
    ;;
  windows)
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j 6 --target corvelpc window_host
    exec /usr/bin/python3 tests/window/window_e2e.py --corvelpc build/windows/bin/corvelpc.exe \
      --host build/windows/bin/window_host.exe --wine /usr/lib/wine/wine64 \
      --wineprefix "$PWD/build/windows/wineprefix-window-$scale" --scale "$scale" --keep "$out"
    ;;
  *)
    echo "usage: scripts/screenshots.sh linux|windows [OUTDIR]" >&2
    exit 2
    ;;
esac
