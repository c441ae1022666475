# What the scripts of this folder share; sourced, never run:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Sets root to the repository and works from there.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

step() { printf '\n=== %s\n' "$*"; }

# Installs the build and test dependencies (scripts/install-deps.sh, which
# needs root: through sudo where the caller is not root and has it).
install_deps() {
    if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null; then
        sudo "$root/scripts/install-deps.sh"
    else
        "$root/scripts/install-deps.sh"
    fi
}

# The Windows build that runs under Wine here: the shipped 32-bit one where
# this machine can execute 32-bit code (scripts/can-run-32bit), else the same
# sources built for 64-bit Windows. Sets windows_build (relative to root),
# windows_toolchain, wine_prefix and windows_what.
choose_windows_build() {
    if "$root/scripts/can-run-32bit"; then
        windows_build=build/win-i686
        windows_toolchain=$root/cmake/mingw-i686.cmake
        wine_prefix=$root/build/wineprefix32
        windows_what="32-bit build (the product)"
    else
        windows_build=build/win-x86_64
        windows_toolchain=$root/cmake/mingw-x86_64.cmake
        wine_prefix=$root/build/wineprefix64
        windows_what="64-bit build: this machine cannot run 32-bit code"
    fi
}

# start_bus_daemon PROGRAM DIR [SERVE OPTIONS...]: morvantis-bus serve on a
# free loopback port, in the background, its standard output in
# DIR/daemon.out and standard error in DIR/daemon.err. Sets bus_daemon (its
# process id, for stop_bus_daemon) and bus_port; fails when the daemon has
# not named its port within five seconds.
start_bus_daemon() {
    local program=$1 dir=$2 listening=
    shift 2
    "$program" serve --listen 127.0.0.1:0 "$@" >"$dir/daemon.out" 2>"$dir/daemon.err" &
    bus_daemon=$!
    for _ in $(seq 100); do
        listening=$(head -n 1 "$dir/daemon.out" 2>/dev/null)
        case $listening in "listening on 127.0.0.1:"*) break ;; esac
        kill -0 "$bus_daemon" 2>/dev/null || break
        sleep 0.05
    done
    case $listening in
    "listening on 127.0.0.1:"[0-9]*) bus_port=${listening##*:} ;;
    *)
        echo "morvantis-bus did not start: ${listening:-no output}" >&2
        cat "$dir/daemon.err" >&2
        stop_bus_daemon
        return 1
        ;;
    esac
}

# Ends the daemon start_bus_daemon started, if it runs.
stop_bus_daemon() {
    if [ -n "${bus_daemon:-}" ]; then
        kill "$bus_daemon" 2>/dev/null && wait "$bus_daemon" 2>/dev/null
        bus_daemon=
    fi
    return 0
}

