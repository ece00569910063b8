# Benchmarks: built only with QUELTA_BENCH, executables in ${PROJECT_BINARY_DIR}/bench/ (which
# `dev bench` runs one by one). Each area appends its own block at the end of this file:
#
#   quelta_bench(NAME SOURCES bench/x.cpp USES <area object libs> LIBS <other libs>)
#
# Google Benchmark is linked; a bench file defines main() itself or uses benchmark_main (LIBS
# benchmark::benchmark_main).
if(NOT QUELTA_BENCH)
  return()
endif()

find_package(benchmark REQUIRED)

function(quelta_bench NAME)
  cmake_parse_arguments(B "" "" "SOURCES;USES;LIBS" ${ARGN})
  add_executable(${NAME} ${B_SOURCES})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${NAME} PRIVATE ${B_USES} ${B_LIBS} benchmark::benchmark quelta_options)
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# Strict reading of a 500-server list reply against a DOM parse of the same body.
quelta_bench(records_bench
  SOURCES bench/records_bench.cpp
  USES quelta_foundation)

# connect_tunnel on loopback services against the same requests and osascript runs made directly.
quelta_bench(connect_bench
  SOURCES bench/connect_bench.cpp
  USES quelta_commands quelta_secret quelta_tunnel quelta_foundation
  LIBS quelta_test_loopback PkgConfig::CURL PkgConfig::GLIB)
target_compile_definitions(connect_bench PRIVATE
  QUELTA_STAND_INS_DIR="${PROJECT_BINARY_DIR}/tools"
  QUELTA_KEYRING_SESSION="${PROJECT_SOURCE_DIR}/tests/support/keyring-session")
add_dependencies(connect_bench quelta_osascript)
