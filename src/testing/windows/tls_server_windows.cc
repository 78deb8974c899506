/*
 * Stubs out the TLS test server on Windows as unavailable.
 */
#include "testing/tls_server.h"

namespace testenv {

bool TlsServerAvailable() { return false; }

// The result is empty, so check before dereferencing.
std::unique_ptr<httplib::Server> NewSelfSignedTlsServer() { return nullptr; }

}  // namespace testenv
