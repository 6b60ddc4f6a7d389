#!/usr/bin/env bash
# Sets up, builds both targets from scratch and runs every test: the Linux
# tests natively under AddressSanitizer and UndefinedBehaviorSanitizer (and
# the threaded parts once more under ThreadSanitizer), the Windows tests
# under Wine, and every fuzz target for 20 s over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Every include in src/ points down the README's folder map.
python3 scripts/check_layering.py

jobs=$(nproc)
rm -rf build/linux build/linux-asan build/linux-tsan build/windows build/fuzz

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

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
# The fuzz targets, four at once (CORVEL_FUZZ_JOBS when set), never more
# than the cores less two; a finding fails the run and its reproducer stays
# in build/fuzz/findings.
echo "== Fuzz targets (20 s each) =="
fuzz_jobs=${CORVEL_FUZZ_JOBS:-4}
fuzz_jobs=$(( fuzz_jobs < jobs - 2 ? fuzz_jobs : (jobs > 3 ? jobs - 2 : 1) ))
bash scripts/fuzz_run.sh build/fuzz/bin 20 "$fuzz_jobs" build/fuzz/grown build/fuzz/findings build/fuzz/logs || status=1
exit $status
