# The native build: the simulated driver as libvcand32.so, which
# libmorvantis.so (src/) links as it would VCAND32.DLL.

add_library(vcand32 SHARED $<TARGET_OBJECTS:vcand32_sim> $<TARGET_OBJECTS:morvantis_catalogue>)
target_link_libraries(vcand32 PRIVATE ${vcand32_sim_libraries})
optimise_whole(vcand32)

# Everything linked into one program, for native tests and the benchmark.
add_library(morvantis_static STATIC
    $<TARGET_OBJECTS:morvantis_core>
    $<TARGET_OBJECTS:morvantis_catalogue>
    $<TARGET_OBJECTS:morvantis_host>
    $<TARGET_OBJECTS:vcand32_sim>)
target_link_libraries(morvantis_static PUBLIC ${vcand32_sim_libraries})
