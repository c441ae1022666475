#!/usr/bin/env bash
# Benchmarks ISO-TP mode of morvantis-bus over loopback (Release build, no
# sanitizers): a 4095-byte message on a 500 kbit/s bus against its frames'
# time on the wire, and throughput on a bus without bitrate. Ends with a
# table in docs/performance.md's form.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${MORVANTIS_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVANTIS_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target morvantis-bus >/dev/null
/usr/bin/python3 scripts/bench-isotp.py "$root/$build/bus"
