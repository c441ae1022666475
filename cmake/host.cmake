# The native build: libmorvantis.so over the host port, linking the
# simulated driver libvcand32.so (sim/) as it would VCAND32.DLL.

add_library(morvantis_host OBJECT
    src/platform/host/platform_host.cpp
    src/platform/host/ini_file.cpp)

add_library(morvantis SHARED
    $<TARGET_OBJECTS:morvantis_core>
    $<TARGET_OBJECTS:morvantis_catalogue>
    $<TARGET_OBJECTS:morvantis_host>
    src/api/library_load.cpp)
target_include_directories(morvantis PRIVATE ${generated_dir}
                                     PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
# Installed, the library finds the driver library beside it.
set_target_properties(morvantis PROPERTIES VERSION ${PROJECT_VERSION}
                                           SOVERSION ${PROJECT_VERSION_MAJOR}
                                           INSTALL_RPATH "$ORIGIN")
target_compile_definitions(morvantis PRIVATE MORVANTIS_BUILDING)
target_link_libraries(morvantis PRIVATE vcand32 ${CMAKE_DL_LIBS})
optimise_whole(morvantis_host morvantis)

# Everything linked into one program, for native tests and the benchmark.
add_library(morvantis_static STATIC
    $<TARGET_OBJECTS:morvantis_core>
    $<TARGET_OBJECTS:morvantis_catalogue>
    $<TARGET_OBJECTS:morvantis_host>)
target_link_libraries(morvantis_static PUBLIC vcand32_sim)
