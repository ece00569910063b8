# Errors, account numbers, service records, the HTTPS client and both service clients.
quelta_area(quelta_foundation
  SOURCES
    src/error.cpp
    src/domain.cpp
    src/records.cpp
  DEPS Boost::json PkgConfig::CURL)

quelta_test(foundation_test
  SOURCES tests/error_test.cpp tests/domain_test.cpp
  USES quelta_foundation
  LABELS unit)

# Test support: the in-process loopback HTTP(S) service. Tests link `quelta_test_loopback`.
find_package(OpenSSL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(quelta_test_loopback STATIC tests/support/loopback_service.cpp)
target_include_directories(quelta_test_loopback PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quelta_test_loopback PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)

quelta_test(records_test
  SOURCES tests/records_test.cpp
  USES quelta_foundation
  LABELS unit)
target_compile_definitions(records_test PRIVATE
  QUELTA_JSON_TEST_SUITE="${PROJECT_SOURCE_DIR}/../shared/data/json-test-suite")
