# morvantis-bus.exe under Wine, in the 64-bit Windows build: the native
# end-to-end test (e2e.py) with the daemon and the tools as Windows programs
# and python-can on Linux as their client.
# The ISO-TP tools too: they wait for the socket with a time-out, which
# differs on Windows. (modes.py is left out: its checks of a cyclic job's
# 10 and 20 ms grid fail under Wine on a loaded machine.)
foreach(suite e2e isotp_tools)
    add_test(NAME wine.bus_${suite}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/${suite}.py
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:morvantis-bus>)
    set_tests_properties(wine.bus_${suite} PROPERTIES LABELS "wine;bus" TIMEOUT 300 RUN_SERIAL ON)
endforeach()

# The console events of the daemon (bus/platform.cpp), which Wine cannot
# all raise: called as the system calls them.
include(GoogleTest)
add_executable(test_bus_console_events tests/test_console_events.cpp)
target_link_libraries(test_bus_console_events PRIVATE morvantis_bus_core gtest gtest_main)
target_link_options(test_bus_console_events PRIVATE ${static_runtime})
gtest_discover_tests(test_bus_console_events TEST_PREFIX wine.bus_console_events.
                     DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES LABELS wine TIMEOUT 60)
