#pragma once

// The trust store of the root list built into the program, shared by every TLS connection of
// every HTTPS client.

#include <cstddef>

namespace quelta {

// Replaces whatever is in the trust store of a new OpenSSL context (an `SSL_CTX*`) with the
// built-in roots alone. False when the store cannot be made.
bool use_builtin_roots(void* ssl_ctx);

// One certificate of the built-in root list, as tools/embed_roots writes the list at build time:
// in DER, beside the OpenSSL hash of its subject name (X509_NAME_hash_ex), and sorted by that
// hash.
struct BuiltinRoot {
  unsigned long subject_hash;
  const unsigned char* der;
  std::size_t size;
};

extern const BuiltinRoot kBuiltinRootTable[];
extern const std::size_t kBuiltinRootCount;

} // namespace quelta
