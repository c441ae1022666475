# The native build: everything linked into one program, for native tests
# and the benchmark. libmorvantis.so is made in src/, the simulated driver
# libvcand32.so, which it links as it would VCAND32.DLL, in sim/.
add_library(morvantis_static STATIC
    $<TARGET_OBJECTS:morvantis_core>
    $<TARGET_OBJECTS:morvantis_catalogue>
    $<TARGET_OBJECTS:morvantis_host>)
target_link_libraries(morvantis_static PUBLIC vcand32_sim)
