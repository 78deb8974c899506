// The test servers' HTTPS: cpp-httplib offers it only over OpenSSL, which the Windows build
// does not have.
#pragma once

#include <httplib.h>

#include <memory>

namespace testenv {

// Whether this build can serve HTTPS in tests.
bool TlsServerAvailable();
// An HTTPS server with a fresh self-signed certificate for 127.0.0.1, which no client trusts;
// null where TlsServerAvailable() is false.
std::unique_ptr<httplib::Server> NewSelfSignedTlsServer();

}  // namespace testenv
