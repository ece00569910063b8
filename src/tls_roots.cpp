#include "tls_roots.hpp"

#include "owner.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <new>
#include <span>
#include <utility>

namespace quelta {

namespace {

using Certificate = Owner<X509, X509_free>;
using LookupMethod = Owner<X509_LOOKUP_METHOD, X509_LOOKUP_meth_free>;
using Store = Owner<X509_STORE, X509_STORE_free>;

// The store's way to the roots it does not hold yet, asked for each name that a chain being
// verified needs an issuer or anchor for, as OpenSSL asks a folder of hashed certificate files:
// the roots of the name's hash are decoded into the store, and `found` is set to the store's own
// certificate of that name. Decoding all of them up front made the first connection of a
// process wait tens of milliseconds; this way it decodes the one or two that its chain names.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
  if (type != X509_LU_X509) {
    return 0;
  }
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (hashed != 1) {
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const auto matching = std::ranges::equal_range(std::span(kBuiltinRootTable, kBuiltinRootCount),
                                                 hash, {}, &BuiltinRoot::subject_hash);
  for (const BuiltinRoot& root : matching) {
    const unsigned char* der = root.der;
    const Certificate certificate(d2i_X509_AUX(nullptr, &der, static_cast<long>(root.size)));
    // One that another thread added meanwhile is kept once; whether this one went in, the store
    // says below.
    if (certificate) {
      X509_STORE_add_cert(store, certificate.get());
    }
  }
  if (matching.empty() || X509_STORE_lock(store) != 1) {
    return 0;
  }
  X509* held = X509_OBJECT_get0_X509(
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name));
  const bool set = held != nullptr && X509_OBJECT_set1_X509(found, held) == 1;
  X509_STORE_unlock(store);
  if (set) {
    // The caller takes its own reference from `found`, so `found` only borrows the store's.
    X509_free(held);
  }
  return set ? 1 : 0;
}

struct BuiltinStore {
  LookupMethod method;
  Store store;
};

// Made at the first TLS connection, not when the clients are built, and cheap: the roots stay
// encoded until a chain names one. Never freed, the lookup method with it: a client's thread
// may still start a connection while the process exits. Null when it cannot be made.
const BuiltinStore* builtin_store() {
  static const BuiltinStore* const made = []() -> const BuiltinStore* {
    LookupMethod method(X509_LOOKUP_meth_new("quelta built-in roots"));
    Store store(X509_STORE_new());
    if (kBuiltinRootCount == 0 || !method || !store ||
        X509_LOOKUP_meth_set_get_by_subject(method.get(), &find_by_subject) != 1 ||
        X509_STORE_add_lookup(store.get(), method.get()) == nullptr) {
      return nullptr;
    }
    // What curl sets on a store it builds itself.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return new (std::nothrow) BuiltinStore{std::move(method), std::move(store)};
  }();
  return made;
}

} // namespace

bool use_builtin_roots(void* ssl_ctx) {
  const BuiltinStore* builtin = builtin_store();
  if (builtin == nullptr) {
    return false;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), builtin->store.get());
  return true;
}

} // namespace quelta
