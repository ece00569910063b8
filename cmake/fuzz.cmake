# libFuzzer targets, one per parser of outside bytes, built with clang, ASan and UBSan in a
# configuration of their own:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#         -DQUELTA_FUZZ=ON -DQUELTA_GUI=OFF -DQUELTA_BENCH=OFF
#   cmake --build build-fuzz --target quelta_fuzz
# Each target compiles only the sources it exercises. `dev test` and `dev fuzz` run them from
# ${PROJECT_BINARY_DIR}/fuzz/targets.tsv: name, executable, dictionary, seed folders.
option(QUELTA_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT QUELTA_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUELTA_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++-19")
endif()

if(NOT TARGET PkgConfig::BROTLIDEC)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
endif()
if(NOT TARGET PkgConfig::BROTLIENC)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
endif()

set(QUELTA_FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(QUELTA_FUZZ_OUT ${PROJECT_BINARY_DIR}/fuzz)
# CI clones the repository with shared/ beside it; the reader's targets also start from the
# public JSON conformance cases there when they are present.
set(QUELTA_FUZZ_JSON_SUITE ${PROJECT_SOURCE_DIR}/../shared/data/json-test-suite/test_parsing)
set(QUELTA_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -stdlib=libstdc++)
add_custom_target(quelta_fuzz)
set(QUELTA_FUZZ_MANIFEST "")

# quelta_fuzz_sources(NAME files... LIBS ...): the code under test, compiled once with the
# fuzzing flags for every target that uses it.
function(quelta_fuzz_sources NAME)
  cmake_parse_arguments(S "" "" "LIBS" ${ARGN})
  list(TRANSFORM S_UNPARSED_ARGUMENTS PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(${NAME} OBJECT ${S_UNPARSED_ARGUMENTS})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${NAME} PRIVATE ${QUELTA_FUZZ_FLAGS})
  target_link_libraries(${NAME} PUBLIC ${S_LIBS} Threads::Threads)
endfunction()

quelta_fuzz_sources(fuzz_code_error src/error.cpp LIBS Boost::json)
quelta_fuzz_sources(fuzz_code_records src/records.cpp LIBS Boost::json)
quelta_fuzz_sources(fuzz_code_counters src/tunnel_counters.cpp src/utf8_scan.cpp src/text.cpp
  LIBS Boost::json PkgConfig::GLIB)
quelta_fuzz_sources(fuzz_code_wireguard src/wireguard.cpp LIBS Boost::json)
quelta_fuzz_sources(fuzz_code_domain src/domain.cpp)
quelta_fuzz_sources(fuzz_code_bridge src/shell/bridge.cpp src/shell/permissions.cpp src/ipc.cpp
  src/fatal.cpp LIBS Boost::json PkgConfig::GLIB)
quelta_fuzz_sources(fuzz_code_assets src/shell/assets.cpp src/text.cpp
  LIBS PkgConfig::BROTLIDEC PkgConfig::GLIB)

# quelta_fuzz_target(NAME SOURCE file USES code... LIBS ... DEFINES ... DICT name SEEDS dirs...)
function(quelta_fuzz_target NAME)
  cmake_parse_arguments(F "" "SOURCE;DICT" "USES;LIBS;DEFINES;SEEDS" ${ARGN})
  set(target fuzz_${NAME})
  add_executable(${target} ${QUELTA_FUZZ_DIR}/${F_SOURCE})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${QUELTA_FUZZ_DIR})
  target_compile_options(${target} PRIVATE ${QUELTA_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${QUELTA_FUZZ_FLAGS})
  target_compile_definitions(${target} PRIVATE ${F_DEFINES})
  target_link_libraries(${target} PRIVATE ${F_USES} ${F_LIBS} Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUELTA_FUZZ_OUT})
  add_dependencies(quelta_fuzz ${target})

  set(dict -)
  if(F_DICT)
    set(dict ${QUELTA_FUZZ_DIR}/dict/${F_DICT}.dict)
  endif()
  set(line "${NAME}\t$<TARGET_FILE:${target}>\t${dict}")
  foreach(dir ${F_SEEDS})
    if(IS_DIRECTORY ${dir})
      string(APPEND line "\t${dir}")
    endif()
  endforeach()
  set(QUELTA_FUZZ_MANIFEST "${QUELTA_FUZZ_MANIFEST}${line}\n" PARENT_SCOPE)
endfunction()

# The strict reader, once for each record it reads.
foreach(record auth:AuthResult status:StatusResult created:CreatedAccount
               servers:ServersResponse server:Server peer:PeerConfigDto)
  string(REPLACE ":" ";" pair ${record})
  list(GET pair 0 name)
  list(GET pair 1 type)
  quelta_fuzz_target(read_${name}
    SOURCE records.cpp
    USES fuzz_code_records
    DEFINES QUELTA_FUZZ_RECORD=${type}
    DICT records
    SEEDS ${QUELTA_FUZZ_DIR}/corpus/read_${name} ${QUELTA_FUZZ_JSON_SUITE})
endforeach()

quelta_fuzz_target(wg_quick
  SOURCE wg_quick.cpp
  USES fuzz_code_wireguard fuzz_code_error
  SEEDS ${QUELTA_FUZZ_DIR}/corpus/wg_quick)

foreach(tool ifconfig netstat)
  quelta_fuzz_target(${tool}
    SOURCE ${tool}.cpp
    USES fuzz_code_counters
    DICT ${tool}
    SEEDS ${QUELTA_FUZZ_DIR}/corpus/${tool})
endforeach()

quelta_fuzz_target(account_number
  SOURCE account_number.cpp
  USES fuzz_code_domain
  SEEDS ${QUELTA_FUZZ_DIR}/corpus/account_number)

quelta_fuzz_target(ipc
  SOURCE ipc.cpp
  USES fuzz_code_bridge
  DICT ipc
  SEEDS ${QUELTA_FUZZ_DIR}/corpus/ipc)

quelta_fuzz_target(assets
  SOURCE assets.cpp
  USES fuzz_code_assets
  LIBS PkgConfig::BROTLIENC
  DICT assets
  SEEDS ${QUELTA_FUZZ_DIR}/corpus/assets)

quelta_fuzz_target(osascript
  SOURCE osascript.cpp
  DICT osascript
  SEEDS ${QUELTA_FUZZ_DIR}/corpus/osascript)

quelta_fuzz_target(pfctl
  SOURCE pfctl.cpp
  DICT pfctl
  SEEDS ${QUELTA_FUZZ_DIR}/corpus/pfctl)
target_include_directories(fuzz_pfctl PRIVATE ${PROJECT_SOURCE_DIR}/tools/pfctl)

file(GENERATE OUTPUT ${QUELTA_FUZZ_OUT}/targets.tsv CONTENT "${QUELTA_FUZZ_MANIFEST}")
