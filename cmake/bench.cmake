# Benchmarks: built only with QUELTA_BENCH, executables in ${PROJECT_BINARY_DIR}/bench/ (which
# `dev bench` runs one by one) and their helper programs in bench-support/. A block per bench:
#
#   quelta_bench(NAME SOURCES bench/x.cpp USES <area object libs> LIBS <other libs>)
#
# Google Benchmark is linked; a bench file defines main() itself or uses benchmark_main (LIBS
# benchmark::benchmark_main). A figure with a goal is printed through bench/goal.hpp, which
# puts it in the table that `dev bench` ends with.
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

# The built-in root list with the test CA appended, so that benchmarks reach loopback HTTPS
# services through the real trust path; its text too, for the floors that hand it to curl. Never
# part of the program.
set(QUELTA_BENCH_ROOTS ${PROJECT_BINARY_DIR}/generated/bench_roots.cpp)
quelta_embed_roots(OUTPUT ${QUELTA_BENCH_ROOTS} INPUTS ${QUELTA_CA_BUNDLE} ${QUELTA_TEST_TLS}/ca.pem
                   PEM)

# The first HTTPS request of a fresh process with the built-in roots against the same with one
# root. The client is built twice, the second copy under another namespace name with a
# one-certificate list, so that one program holds both subjects; it runs itself afresh for each
# figure.
foreach(subject full one)
  add_library(quelta_bench_tls_${subject} OBJECT
    ${QUELTA_HTTP_CLIENT_SOURCES} bench/tls_first_request.cpp
    $<IF:$<STREQUAL:${subject},full>,${QUELTA_BENCH_ROOTS},${QUELTA_TEST_TLS}/roots.cpp>)
  target_include_directories(quelta_bench_tls_${subject} PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(quelta_bench_tls_${subject} PUBLIC
    PkgConfig::CURL PkgConfig::GLIB OpenSSL::SSL OpenSSL::Crypto Boost::headers Threads::Threads
    PRIVATE quelta_options)
endforeach()
target_compile_definitions(quelta_bench_tls_one PRIVATE quelta=quelta_one_root)
quelta_bench(tls_setup_bench
  SOURCES bench/tls_setup_bench.cpp
  USES quelta_bench_tls_full quelta_bench_tls_one
  LIBS quelta_test_loopback)
target_compile_definitions(tls_setup_bench PRIVATE QUELTA_TEST_TLS="${QUELTA_TEST_TLS}")

# The foundation area once more, with the bench root list in place of the built-in one.
get_target_property(QUELTA_FOUNDATION_SOURCES quelta_foundation SOURCES)
list(REMOVE_ITEM QUELTA_FOUNDATION_SOURCES ${QUELTA_CA_ROOTS})
get_target_property(QUELTA_FOUNDATION_LIBS quelta_foundation LINK_LIBRARIES)
add_library(quelta_foundation_bench OBJECT ${QUELTA_FOUNDATION_SOURCES} ${QUELTA_BENCH_ROOTS})
target_include_directories(quelta_foundation_bench PUBLIC
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(quelta_foundation_bench PUBLIC ${QUELTA_FOUNDATION_LIBS})

# connect_tunnel on loopback HTTPS services against the same requests and osascript runs made
# directly.
quelta_bench(connect_bench
  SOURCES bench/connect_bench.cpp
  USES quelta_commands quelta_ipc quelta_secret quelta_tunnel quelta_foundation_bench
  LIBS quelta_test_loopback PkgConfig::CURL PkgConfig::GLIB)
target_compile_definitions(connect_bench PRIVATE
  QUELTA_STAND_INS_DIR="${PROJECT_BINARY_DIR}/tools"
  QUELTA_RESOURCES_DIR="${PROJECT_BINARY_DIR}/resources/macos"
  QUELTA_KEYRING_SESSION="${PROJECT_SOURCE_DIR}/tests/support/keyring-session"
  QUELTA_TEST_TLS="${QUELTA_TEST_TLS}")
add_dependencies(connect_bench quelta_osascript quelta_pfctl)

# A benchmark of the built page (web/dist) in WebKit, on a private display.
function(quelta_page_bench NAME)
  if(NOT QUELTA_GUI)
    return()
  endif()
  quelta_bench(${NAME}_bench
    SOURCES bench/${NAME}.cpp
    LIBS PkgConfig::GTK PkgConfig::WEBKIT)
  target_compile_definitions(${NAME}_bench PRIVATE
    QUELTA_GUI_SESSION="${QUELTA_GUI_SESSION}"
    QUELTA_WEB_DIST="${PROJECT_SOURCE_DIR}/web/dist")
  set_target_properties(${NAME}_bench PROPERTIES OUTPUT_NAME ${NAME})
endfunction()

# Opening the server picker with a real-sized list.
quelta_page_bench(picker)
# The page's own share of start-up, for one or more builds of the page.
quelta_page_bench(first_text)

# One read of the stored number through the keychain layer, against a private keyring.
quelta_bench(keychain_bench
  SOURCES bench/keychain_bench.cpp
  USES quelta_secret quelta_foundation)
target_compile_definitions(keychain_bench PRIVATE
  QUELTA_KEYRING_SESSION="${PROJECT_SOURCE_DIR}/tests/support/keyring-session")

# Helpers of the benches, in bench-support/: bench/ holds only what is run as a benchmark. The
# floors are minimal WebKitGTK programs: a window with a page (startup), the toggle alone with
# the built style sheet (glow), one page call answered a second (creep).
add_executable(tree_cpu bench/tree_cpu.cpp)
target_link_libraries(tree_cpu PRIVATE quelta_options)
set(QUELTA_BENCH_SUPPORT tree_cpu)
if(QUELTA_GUI)
  foreach(floor startup_minimal toggle_minimal reply_minimal)
    add_executable(${floor} bench/${floor}.cpp)
    target_link_libraries(${floor} PRIVATE PkgConfig::GTK PkgConfig::WEBKIT quelta_options)
    target_include_directories(${floor} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    list(APPEND QUELTA_BENCH_SUPPORT ${floor})
  endforeach()
  # The connect toggle's glow in the real program, connected, against the toggle alone.
  configure_file(bench/glow.in ${PROJECT_BINARY_DIR}/bench/glow @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endif()
set_target_properties(${QUELTA_BENCH_SUPPORT} PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench-support)

# The whole program against its floors. These need the shell, and each has a main of its own
# without Google Benchmark.
if(NOT QUELTA_GUI)
  return()
endif()

# Start-up against the minimal WebKitGTK program, on a private display.
add_executable(startup_bench bench/startup.cpp)
target_link_libraries(startup_bench PRIVATE PkgConfig::X11 quelta_options)
target_compile_definitions(startup_bench PRIVATE
  QUELTA_GUI_SESSION="${QUELTA_GUI_SESSION}"
  QUELTA_BENCH_MINIMAL="$<TARGET_FILE:startup_minimal>"
  QUELTA_PROGRAM="$<TARGET_FILE:queltavpn>")
add_dependencies(startup_bench startup_minimal queltavpn)
set_target_properties(startup_bench PROPERTIES OUTPUT_NAME startup
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# Page-call round trips through the shell against a bare WebKit reply handler; the relay's list
# comes from a loopback service, fetched for the bare side with curl.
add_executable(bridge_bench bench/bridge.cpp)
target_include_directories(bridge_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bridge_bench PRIVATE quelta quelta_test_loopback PkgConfig::CURL)
target_compile_definitions(bridge_bench PRIVATE QUELTA_GUI_SESSION="${QUELTA_GUI_SESSION}")
set_target_properties(bridge_bench PROPERTIES OUTPUT_NAME bridge
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# Memory of the program's process over many tunnel_stats polls with the tunnel up; headless.
add_executable(poll_memory_bench bench/poll_memory.cpp)
target_include_directories(poll_memory_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(poll_memory_bench PRIVATE quelta)
target_compile_definitions(poll_memory_bench PRIVATE
  QUELTA_STAND_INS_DIR="${PROJECT_BINARY_DIR}/tools")
add_dependencies(poll_memory_bench quelta_osascript)
set_target_properties(poll_memory_bench PROPERTIES OUTPUT_NAME poll_memory
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# The same in the real program, connected to a real peer with its window hidden; a script.
configure_file(bench/creep.in ${PROJECT_BINARY_DIR}/bench/creep @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
