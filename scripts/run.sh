#!/usr/bin/env bash
# Sets up, builds the Linux program and starts it. Without arguments it runs
# the dry-run server, which decodes and acknowledges real phone traffic
# without creating a virtual pad; any arguments are passed on instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)"
if [ $# -eq 0 ]; then set -- --dry-run; fi
exec build/linux/bin/corvelpc "$@"
