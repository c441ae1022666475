#!/usr/bin/env bash
# Benchmarks morvantis-bus against its previous release and on a failing bus
# (Release builds, no sanitizers, loopback):
#   1. gen -> daemon -> dump throughput on a bus without bitrate, this tree's
#      daemon and the previous release's taking turns, medians and ratio,
#      and the daemon's instructions per frame (callgrind, with valgrind);
#   2. a 500 kbit/s bus loaded to about half by a sender at a fixed rate:
#      bus load and delivery delay without errors and with 1 % of the
#      frames destroyed (a fixed seed).
#   scripts/bench-faults.sh
# The previous release is built from this repository: a worktree of its
# commit under build/, only its morvantis-bus target. Name another commit
# with MORVANTIS_PREVIOUS_RELEASE. Ends with a table in
# docs/performance.md's form.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The last release before the bus could fail.
previous_release=${MORVANTIS_PREVIOUS_RELEASE:-4d59c9e}

commit=$(git rev-parse --verify "$previous_release^{commit}")
previous=build/previous-${commit:0:12}
if [ "$(git -C "$previous/src" rev-parse HEAD 2>/dev/null)" != "$commit" ]; then
    # --force: the folder may be registered still after build/ was removed.
    rm -rf "$previous/src"
    git worktree add --quiet --force --detach "$previous/src" "$commit"
fi
cmake -S "$previous/src" -B "$previous/build" -DCMAKE_BUILD_TYPE=Release \
      -DMORVANTIS_SANITIZE=OFF -DMORVANTIS_BENCHMARK=OFF >/dev/null
cmake --build "$previous/build" -j2 --target morvantis-bus >/dev/null

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMORVANTIS_SANITIZE=OFF >/dev/null
cmake --build build/bench -j2 --target morvantis-bus >/dev/null

/usr/bin/python3 scripts/bench-faults.py "$root/build/bench/bus/morvantis-bus" \
    "$root/$previous/build/bus/morvantis-bus" "${commit:0:7}"
