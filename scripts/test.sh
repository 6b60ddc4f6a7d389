#!/usr/bin/env bash
# Sets up, builds both targets from scratch and runs every test: the Linux
# tests natively under AddressSanitizer and UndefinedBehaviorSanitizer (and
# the threaded parts once more under ThreadSanitizer), the Windows tests
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
rm -rf build/linux build/linux-asan build/linux-tsan build/windows

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# A Wine prefix of the tests' own, and a persistent wine server so that each
# later launch is quick.
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -p || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

status=0
echo "== Linux tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
ctest --preset linux-asan -j "$jobs" || status=1
echo "== Linux tests of the threaded parts (ThreadSanitizer) =="
ctest --preset linux-tsan -j "$jobs" || status=1
echo "== Windows tests (under Wine) =="
ctest --preset windows -j "$jobs" || status=1
exit $status
