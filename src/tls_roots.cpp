#include "tls_roots.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>

namespace quelta {

// The root certificate list, compiled in from the ca-certificates bundle at build time.
extern const unsigned char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;

namespace {

// Parsed once per process: handing curl the PEM text instead made it parse the whole list again
// for each new connection. Parsed at the first TLS connection, not when the clients are built,
// so that start-up does not wait for it. Null when the list holds no certificate.
X509_STORE* builtin_store() {
  static X509_STORE* const store = []() -> X509_STORE* {
    X509_STORE* made = X509_STORE_new();
    BIO* text = BIO_new_mem_buf(kBuiltinRoots, static_cast<int>(kBuiltinRootsSize));
    STACK_OF(X509_INFO)* items =
        text != nullptr ? PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr) : nullptr;
    int certificates = 0;
    for (int i = 0; made != nullptr && i < sk_X509_INFO_num(items); ++i) {
      const X509_INFO* item = sk_X509_INFO_value(items, i);
      if (item->x509 != nullptr && X509_STORE_add_cert(made, item->x509) == 1) {
        ++certificates;
      }
      if (item->crl != nullptr) {
        X509_STORE_add_crl(made, item->crl);
      }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    BIO_free(text);
    if (certificates == 0) {
      X509_STORE_free(made);
      return nullptr;
    }
    // What curl sets on a store it builds itself.
    X509_STORE_set_flags(made, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return made;
  }();
  return store;
}

} // namespace

bool use_builtin_roots(void* ssl_ctx) {
  X509_STORE* store = builtin_store();
  if (store == nullptr) {
    return false;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return true;
}

} // namespace quelta
