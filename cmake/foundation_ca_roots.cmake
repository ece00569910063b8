# Turns the root certificate bundle into a C++ byte array that the HTTPS client hands to curl.
# Runs at build time: cmake -DINPUT=<bundle> -DOUTPUT=<file.cpp> -P foundation_ca_roots.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "the root certificate bundle ${INPUT} is empty")
endif()
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable for tools.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.
#include <cstddef>
namespace quelta {
extern const unsigned char kBuiltinRoots[] = {
${bytes}
};
extern const std::size_t kBuiltinRootsSize = ${size};
} // namespace quelta
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
