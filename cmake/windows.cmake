# The Windows builds: what morvantis.dll (src/) and the simulated
# VCAND32.DLL (sim/) share. Both are runtime linked
# statically so that they need nothing but system DLLs (and, for the
# library, VCAND32.DLL).

set(static_runtime -static -static-libgcc -static-libstdc++)
# Every export and import is matched to its .def name exactly: the linker
# must not pair a decorated stdcall name with an undecorated cdecl symbol
# (or the reverse), which would call with the wrong stack clean-up.
set(dll_link_guards -Wl,--kill-at -Wl,--disable-stdcall-fixup)

# The .def files carry the 32-bit stdcall decorations (@N); 64-bit Windows
# has no such decoration, so there a copy without them is made at build
# time, and made again whenever the source changes.
function(def_for_this_target source result)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        get_filename_component(name ${source} NAME)
        set(plain ${CMAKE_CURRENT_BINARY_DIR}/undecorated/${name})
        add_custom_command(OUTPUT ${plain}
            COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${plain}
                    -P ${PROJECT_SOURCE_DIR}/cmake/undecorate_def.cmake
            DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/undecorate_def.cmake
            COMMENT "Undecorated ${name} for 64-bit Windows")
        set(${result} ${plain} PARENT_SCOPE)
    else()
        set(${result} ${source} PARENT_SCOPE)
    endif()
endfunction()

# morvantis-bus.exe, the bench's daemon and tools (bus/): a 64-bit program,
# which the 32-bit build makes in a build of its own.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(morvantis_bus_exe $<TARGET_FILE:morvantis-bus>)
else()
    set(morvantis_bus_exe ${PROJECT_BINARY_DIR}/bench-x86_64/bus/morvantis-bus.exe)
endif()
