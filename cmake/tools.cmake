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
# pfctl drives nftables through its library, one process per hook command.
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
target_link_libraries(quelta_pfctl PRIVATE quelta_options PkgConfig::NFTABLES)

# Debian's WireGuard tools, linked where the bundle would carry them; wg-quick through our
# wrapper, which also takes a dropped tunnel's kill switch down.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/resources/macos)
foreach(tool wg-quick wg wireguard-go)
  string(MAKE_C_IDENTIFIER "QUELTA_TOOL_${tool}" var)
  find_program(${var} ${tool} PATHS /usr/bin /usr/sbin NO_DEFAULT_PATH)
  if(NOT ${var})
    message(STATUS "${tool} not installed: resources/macos/${tool} not linked")
  elseif(tool STREQUAL "wg-quick")
    set(QUELTA_SYSTEM_WG_QUICK ${${var}})
    configure_file(tools/wg-quick.in ${PROJECT_BINARY_DIR}/tools/wg-quick @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
    file(CREATE_LINK ../../tools/wg-quick ${PROJECT_BINARY_DIR}/resources/macos/wg-quick SYMBOLIC)
  else()
    file(CREATE_LINK ${${var}} ${PROJECT_BINARY_DIR}/resources/macos/${tool} SYMBOLIC)
  endif()
endforeach()
# The hook lines run pfctl by name under wg-quick, whose search path starts with this folder
# whoever started it (pkexec included), so the stand-in is linked here too; relative, so the
# same link holds in the installed tree.
file(CREATE_LINK ../../tools/pfctl ${PROJECT_BINARY_DIR}/resources/macos/pfctl SYMBOLIC)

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
