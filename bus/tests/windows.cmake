# morvantis-bus.exe under Wine (labels wine, bus): the end-to-end test of
# the native build with the daemon and the tools as Windows programs and
# python-can on Linux as a client. morvantis_bus_exe is the program.
add_test(NAME wine.bus_e2e
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e.py
                 ${CMAKE_CROSSCOMPILING_EMULATOR} ${morvantis_bus_exe})
set_tests_properties(wine.bus_e2e PROPERTIES LABELS "wine;bus" TIMEOUT 300 RUN_SERIAL ON)
