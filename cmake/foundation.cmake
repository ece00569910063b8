# Errors, account numbers, service records, the HTTPS client and both service clients.

# The root certificates the HTTPS client trusts, compiled in from the ca-certificates bundle.
set(QUELTA_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt)
if(NOT EXISTS ${QUELTA_CA_BUNDLE})
  message(FATAL_ERROR "${QUELTA_CA_BUNDLE} is missing: install the package ca-certificates")
endif()
include(${PROJECT_SOURCE_DIR}/cmake/foundation_ca_roots.cmake)
set(QUELTA_CA_ROOTS ${PROJECT_BINARY_DIR}/generated/ca_roots.cpp)
quelta_embed_roots(OUTPUT ${QUELTA_CA_ROOTS} INPUTS ${QUELTA_CA_BUNDLE})

# The HTTPS client with all it needs but its root list, which each user links in: the program the
# built-in one, some tests and benchmarks one of their own.
set(QUELTA_HTTP_CLIENT_SOURCES
  src/http_client.cpp src/http_transfer.cpp src/http_status.cpp src/tls_roots.cpp src/text.cpp)

quelta_area(quelta_foundation
  SOURCES
    src/error.cpp
    src/fatal.cpp
    src/domain.cpp
    src/records.cpp
    ${QUELTA_HTTP_CLIENT_SOURCES}
    src/accounts_client.cpp
    src/relay_client.cpp
    ${QUELTA_CA_ROOTS}
  DEPS Boost::json PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto PkgConfig::GLIB)

if(NOT BUILD_TESTING)
  return()
endif()

quelta_test(foundation_test
  SOURCES tests/error_test.cpp tests/domain_test.cpp tests/text_test.cpp
  USES quelta_foundation
  LABELS unit)

# Test support: the in-process loopback HTTP(S) service. Tests link `quelta_test_loopback`.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(quelta_test_loopback STATIC tests/support/loopback_service.cpp)
target_include_directories(quelta_test_loopback PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quelta_test_loopback PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads PRIVATE quelta_options)

quelta_test(records_test
  SOURCES tests/records_test.cpp
  USES quelta_foundation
  LABELS unit)
target_compile_definitions(records_test PRIVATE
  QUELTA_JSON_TEST_SUITE="${PROJECT_SOURCE_DIR}/../shared/data/json-test-suite")

# The HTTPS client and both service clients against the loopback service.
foreach(name http_client http_client_reply accounts_client relay_client)
  quelta_test(${name}_test
    SOURCES tests/${name}_test.cpp
    USES quelta_foundation
    LIBS quelta_test_loopback
    LABELS unit)
endforeach()

# The HTTPS client once more, this time trusting a test CA made at build time instead of the
# system bundle: shows that the compiled-in list is what curl verifies against.
find_program(QUELTA_OPENSSL openssl REQUIRED)
set(QUELTA_TEST_TLS ${PROJECT_BINARY_DIR}/generated/test_tls)
set(QUELTA_TEST_TLS_EXT ${PROJECT_BINARY_DIR}/CMakeFiles/test_tls_server.ext)
file(WRITE ${QUELTA_TEST_TLS_EXT} "subjectAltName=IP:127.0.0.1\n")
add_custom_command(
  OUTPUT ${QUELTA_TEST_TLS}/server.pem ${QUELTA_TEST_TLS}/server.key ${QUELTA_TEST_TLS}/ca.pem
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUELTA_TEST_TLS}
  COMMAND ${QUELTA_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
          -keyout ${QUELTA_TEST_TLS}/ca.key -out ${QUELTA_TEST_TLS}/ca.pem -days 3650
          -subj /CN=Quelta-Test-CA
  COMMAND ${QUELTA_OPENSSL} req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
          -keyout ${QUELTA_TEST_TLS}/server.key -out ${QUELTA_TEST_TLS}/server.csr
          -subj /CN=127.0.0.1
  COMMAND ${QUELTA_OPENSSL} x509 -req -in ${QUELTA_TEST_TLS}/server.csr
          -CA ${QUELTA_TEST_TLS}/ca.pem -CAkey ${QUELTA_TEST_TLS}/ca.key -CAcreateserial
          -out ${QUELTA_TEST_TLS}/server.pem -days 3650 -extfile ${QUELTA_TEST_TLS_EXT}
  COMMENT "Making a test CA and server certificate"
  VERBATIM)
quelta_embed_roots(OUTPUT ${QUELTA_TEST_TLS}/roots.cpp INPUTS ${QUELTA_TEST_TLS}/ca.pem)
quelta_test(http_client_roots_test
  SOURCES tests/http_client_roots_test.cpp ${QUELTA_HTTP_CLIENT_SOURCES}
          ${QUELTA_TEST_TLS}/roots.cpp
  LIBS quelta_test_loopback Boost::json PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto PkgConfig::GLIB
  LABELS unit)
target_compile_definitions(http_client_roots_test PRIVATE QUELTA_TEST_TLS="${QUELTA_TEST_TLS}")
# The client with the real roots refuses the test CA even where the system's settings name it.
target_sources(http_client_test PRIVATE ${QUELTA_TEST_TLS}/server.pem)
target_compile_definitions(http_client_test PRIVATE QUELTA_TEST_TLS="${QUELTA_TEST_TLS}")
