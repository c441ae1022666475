#!/usr/bin/env bash
# Runs every test of the project, installing what it needs first. Each step
# picks its tests by CTest label; docs/testing.md says what each step does
# and holds the one list of labels.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
jobs=$(nproc)
# The bus daemon for the network tests under Wine, from the native build.
bus_program=$root/build/native/bus/morvantis-bus

# Fails when a test of the build directory has none of the labels the steps
# below pick tests by, so that no step would run it.
every_test_labelled() {
    local labels unlabelled
    labels=$(sed -n 's/.* -L \([a-z0-9]*\) .*/\1/p' "$root/scripts/test.sh" | sort -u | paste -sd '|')
    unlabelled=$(ctest --test-dir "$1" -N -LE "^($labels)\$" |
        sed -n 's/^ *Test *#[0-9]*: //p')
    if [ -n "$unlabelled" ]; then
        echo "tests without a label in $1:" "$unlabelled" >&2
        return 1
    fi
}

step "Installing what the tests need"
install_deps

step "32-bit Windows build (the product) and its release package"
cmake -S . -B build/win-i686 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DMORVANTIS_BUS_PROGRAM="$bus_program" >/dev/null
cmake --build build/win-i686 -j"$jobs" >/dev/null
cmake --build build/win-i686 --target package | grep 'generated'

step "Native build (AddressSanitizer, UBSan)"
cmake -S . -B build/native -DMORVANTIS_SANITIZE=ON -DMORVANTIS_BENCHMARK=OFF \
      -DMORVANTIS_WIN32_DIR="$root/build/win-i686" >/dev/null
cmake --build build/native -j"$jobs" >/dev/null
every_test_labelled build/native

step "Static checks of the 32-bit DLLs (label pe)"
ctest --test-dir build/native -L pe -j"$jobs" --output-on-failure

step "Native unit tests (label unit)"
ctest --test-dir build/native -L unit -j"$jobs" --output-on-failure

step "Demo, native (label demo)"
ctest --test-dir build/native -L demo -j"$jobs" --output-on-failure

step "Threading test under ThreadSanitizer (label tsan)"
# A build of its own: ThreadSanitizer and AddressSanitizer do not mix.
cmake -S . -B build/tsan -DMORVANTIS_TSAN=ON -DMORVANTIS_BENCHMARK=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan -j"$jobs" --target thread_tests >/dev/null
ctest --test-dir build/tsan -L tsan --output-on-failure

step "Bus daemon end to end with python-can, optimised build (label e2e)"
cmake -S . -B build/bus -DMORVANTIS_BENCHMARK=OFF >/dev/null
cmake --build build/bus -j"$jobs" --target morvantis-bus >/dev/null
ctest --test-dir build/bus -L e2e --output-on-failure

step "Fuzz targets over their seed corpora (label fuzz)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DMORVANTIS_FUZZ=ON \
      -DMORVANTIS_BENCHMARK=OFF >/dev/null
cmake --build build/fuzz -j"$jobs" --target settings_fuzz conversation_fuzz >/dev/null
ctest --test-dir build/fuzz -L fuzz --output-on-failure

run_wine_tests() { # build directory, wine prefix
    # Each run keeps one Wine session up around it (scripts/wine-session);
    # on a new prefix the first one makes it. When CTest starts, it lists
    # each program's test cases by running it under Wine.
    scripts/wine-session "$2" "$1" ctest --test-dir "$1" -L wine -LE display --output-on-failure
    every_test_labelled "$1"
    # A wineserver keeps the display it started with: a session of its own.
    xvfb-run -a scripts/wine-session "$2" "$1" ctest --test-dir "$1" -L display --output-on-failure
    # The dialog test leaves a picture of the open dialog behind.
    if [ -f "$1/display_dialog.bmp" ]; then
        convert "$1/display_dialog.bmp" "$1/setup-dialog.png"
        echo "screenshot of the setup dialog: $1/setup-dialog.png"
    fi
}

choose_windows_build
if [ "$windows_build" = build/win-i686 ]; then
    step "Wine tests, 32-bit build (labels wine, display)"
    run_wine_tests "$windows_build" "$wine_prefix"
else
    echo "note: this machine cannot execute 32-bit x86 code; the 32-bit DLL was checked"
    echo "      statically above and its sources run under wine64 as a 64-bit build."
fi

step "Wine tests, 64-bit build (labels wine, display)"
cmake -S . -B build/win-x86_64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" \
      -DMORVANTIS_BUS_PROGRAM="$bus_program" >/dev/null
cmake --build build/win-x86_64 -j"$jobs" >/dev/null
run_wine_tests build/win-x86_64 "$root/build/wineprefix64"

step "All tests passed"
