# Stand-ins for the macOS tools the program runs, and the WireGuard tools that the bundle
# carries, all next to the program in the build folder.
add_executable(quelta_osascript tools/osascript/main.cpp)
add_executable(quelta_netstat tools/netstat/main.cpp)
add_executable(quelta_pfctl tools/pfctl/main.cpp)
set_target_properties(quelta_osascript PROPERTIES OUTPUT_NAME osascript)
set_target_properties(quelta_netstat PROPERTIES OUTPUT_NAME netstat)
set_target_properties(quelta_pfctl PROPERTIES OUTPUT_NAME pfctl)
set_target_properties(quelta_osascript quelta_netstat quelta_pfctl PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
target_link_libraries(quelta_osascript PRIVATE quelta_options)
target_link_libraries(quelta_netstat PRIVATE quelta_options)
# Run every second while a tunnel is up: linked to the C library alone, each start loads nothing
# more (the source needs nothing of the C++ run-time library).
target_link_options(quelta_netstat PRIVATE -Wl,--as-needed)
# pfctl speaks netlink to nftables itself, and carries its C++ runtime: each hook command is one
# process that loads no library but the C library, which on a slow machine is most of its time.
target_link_libraries(quelta_pfctl PRIVATE quelta_options)
target_link_options(quelta_pfctl PRIVATE -static-libstdc++ -static-libgcc)

# quelta_wireguard_links(ROOT [INSTALLED_AT DIR]): ROOT/resources/macos, where the program looks
# for the tools the bundle would carry, with links to Debian's wg and wireguard-go, to our
# wg-quick wrapper around Debian's (made in ROOT/tools; it also takes a dropped tunnel's kill
# switch down) and to the pfctl stand-in in ROOT/tools. The hook lines run pfctl by name under
# wg-quick, whose search path starts with that folder whoever started it (pkexec included); the
# links into tools/ are relative, so they hold in the installed tree too. A tool missing here is
# left out of the build folder; for an install into DIR it is taken where Debian puts it.
function(quelta_wireguard_links ROOT)
  cmake_parse_arguments(L "" "INSTALLED_AT" "" ${ARGN})
  file(MAKE_DIRECTORY ${ROOT}/resources/macos ${ROOT}/tools)
  foreach(tool wg-quick wg wireguard-go)
    string(MAKE_C_IDENTIFIER "QUELTA_TOOL_${tool}" var)
    find_program(${var} ${tool} PATHS /usr/bin /usr/sbin NO_DEFAULT_PATH)
    set(target ${${var}})
    if(NOT ${var})
      if(NOT L_INSTALLED_AT)
        message(STATUS "${tool} not installed: resources/macos/${tool} not linked")
        continue()
      endif()
      set(target /usr/bin/${tool})
    endif()
    set(link ${ROOT}/resources/macos/${tool})
    if(tool STREQUAL "wg-quick")
      set(QUELTA_SYSTEM_WG_QUICK ${target})
      configure_file(${PROJECT_SOURCE_DIR}/tools/wg-quick.in ${ROOT}/tools/wg-quick @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE)
      file(CREATE_LINK ../../tools/wg-quick ${link} SYMBOLIC)
    elseif(L_INSTALLED_AT)
      # Made when installing, relative to where the link lands: the package's links stay inside
      # /usr (Debian's rule), and an install under another prefix still reaches the system's tool.
      file(REMOVE ${link})
      install(CODE "
        set(macos \"\${CMAKE_INSTALL_PREFIX}/${L_INSTALLED_AT}/resources/macos\")
        file(RELATIVE_PATH link \"\${macos}\" \"${target}\")
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${macos}\")
        file(CREATE_LINK \"\${link}\" \"\$ENV{DESTDIR}\${macos}/${tool}\" SYMBOLIC)")
    else()
      file(CREATE_LINK ${target} ${link} SYMBOLIC)
    endif()
  endforeach()
  file(CREATE_LINK ../../tools/pfctl ${ROOT}/resources/macos/pfctl SYMBOLIC)
endfunction()

quelta_wireguard_links(${PROJECT_BINARY_DIR})

if(NOT BUILD_TESTING)
  return()
endif()

# The pfctl stand-in against real nftables, in network namespaces of its own.
quelta_test(pfctl_test
  SOURCES tests/pfctl_test.cpp
  USES quelta_tunnel quelta_foundation
  LABELS netns)
target_compile_definitions(pfctl_test PRIVATE QUELTA_PFCTL="$<TARGET_FILE:quelta_pfctl>")
add_dependencies(pfctl_test quelta_pfctl)
