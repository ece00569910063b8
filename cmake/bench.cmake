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
  target_link_libraries(${NAME} PRIVATE ${B_USES} ${B_LIBS} benchmark::benchmark)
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

# The connect toggle's glow: CPU of the process tree with the tunnel up against down, on a
# private display, for the built page (so the page is built first).
if(QUELTA_GUI)
  quelta_bench(glow_bench
    SOURCES bench/glow.cpp
    LIBS PkgConfig::GTK PkgConfig::WEBKIT)
  target_compile_definitions(glow_bench PRIVATE
    QUELTA_GUI_SESSION="${QUELTA_GUI_SESSION}"
    QUELTA_WEB_DIST="${PROJECT_SOURCE_DIR}/web/dist")
  set_target_properties(glow_bench PROPERTIES OUTPUT_NAME glow)
endif()

# Opening the server picker with a real-sized list, in the built page.
if(QUELTA_GUI)
  quelta_bench(picker_bench
    SOURCES bench/picker.cpp
    LIBS PkgConfig::GTK PkgConfig::WEBKIT)
  target_compile_definitions(picker_bench PRIVATE
    QUELTA_GUI_SESSION="${QUELTA_GUI_SESSION}"
    QUELTA_WEB_DIST="${PROJECT_SOURCE_DIR}/web/dist")
  set_target_properties(picker_bench PROPERTIES OUTPUT_NAME picker)
endif()

# The page's own share of start-up, for one or more builds of the page.
if(QUELTA_GUI)
  quelta_bench(first_text_bench
    SOURCES bench/first_text.cpp
    LIBS PkgConfig::GTK PkgConfig::WEBKIT)
  target_compile_definitions(first_text_bench PRIVATE
    QUELTA_GUI_SESSION="${QUELTA_GUI_SESSION}"
    QUELTA_WEB_DIST="${PROJECT_SOURCE_DIR}/web/dist")
  set_target_properties(first_text_bench PROPERTIES OUTPUT_NAME first_text)
endif()
