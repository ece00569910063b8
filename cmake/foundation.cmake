# Errors, account numbers, service records, the HTTPS client and both service clients.
quelta_area(quelta_foundation
  SOURCES
    src/error.cpp
    src/domain.cpp
  DEPS Boost::json PkgConfig::CURL)

quelta_test(foundation_test
  SOURCES tests/error_test.cpp tests/domain_test.cpp
  USES quelta_foundation
  LABELS unit)
