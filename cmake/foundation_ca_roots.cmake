# The root certificates the HTTPS client trusts, turned at build time into a generated C++ table
# (each certificate in DER beside its subject hash) by tools/embed_roots:
#
#   quelta_embed_roots(OUTPUT <file.cpp> INPUTS <bundle.pem>... [PEM])
#
# PEM also keeps the bundles' text, for benchmarks that hand the list to curl directly.
find_package(OpenSSL REQUIRED)
add_executable(quelta_embed_roots tools/embed_roots/main.cpp)
target_include_directories(quelta_embed_roots PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quelta_embed_roots PRIVATE OpenSSL::Crypto quelta_options)
set_target_properties(quelta_embed_roots PROPERTIES OUTPUT_NAME embed_roots
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)

function(quelta_embed_roots)
  cmake_parse_arguments(R "PEM" "OUTPUT" "INPUTS" ${ARGN})
  set(flags)
  if(R_PEM)
    set(flags --pem)
  endif()
  add_custom_command(
    OUTPUT ${R_OUTPUT}
    COMMAND quelta_embed_roots ${flags} --out ${R_OUTPUT} ${R_INPUTS}
    DEPENDS quelta_embed_roots ${R_INPUTS}
    COMMENT "Embedding the root certificates of ${R_INPUTS}"
    VERBATIM)
endfunction()
