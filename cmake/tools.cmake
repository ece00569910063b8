# Stand-ins for the macOS tools the program runs, and the WireGuard tools that the bundle
# carries, all next to the program in the build folder.
add_executable(quelta_osascript tools/osascript/main.cpp)
add_executable(quelta_netstat tools/netstat/main.cpp)
set_target_properties(quelta_osascript PROPERTIES OUTPUT_NAME osascript)
set_target_properties(quelta_netstat PROPERTIES OUTPUT_NAME netstat)
set_target_properties(quelta_osascript quelta_netstat PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
target_link_libraries(quelta_osascript PRIVATE quelta_options)
target_link_libraries(quelta_netstat PRIVATE quelta_options)

# Debian's WireGuard tools, linked where the bundle would carry them.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/resources/macos)
foreach(tool wg-quick wg wireguard-go)
  string(MAKE_C_IDENTIFIER "QUELTA_TOOL_${tool}" var)
  find_program(${var} ${tool} PATHS /usr/bin /usr/sbin NO_DEFAULT_PATH)
  if(${var})
    file(CREATE_LINK ${${var}} ${PROJECT_BINARY_DIR}/resources/macos/${tool} SYMBOLIC)
  else()
    message(STATUS "${tool} not installed: resources/macos/${tool} not linked")
  endif()
endforeach()
