#pragma once

// The trust store of the root list built into the program, shared by every TLS connection of
// every HTTPS client.

namespace quelta {

// Replaces whatever is in the trust store of a new OpenSSL context (an `SSL_CTX*`) with the
// built-in roots alone. False when the list holds no certificate.
bool use_builtin_roots(void* ssl_ctx);

} // namespace quelta
