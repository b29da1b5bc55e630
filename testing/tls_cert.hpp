// Test certificates made at run time: a CA and a server certificate it signs for
// 127.0.0.1, ::1 and localhost. Nothing is written to disk and no key is committed.
#pragma once

#include <string>

namespace kestrelon::testing {

struct TlsIdentity {
  std::string ca_pem;    // the CA certificate a client can be told to trust
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// A fresh CA and a server certificate signed by it. Throws on an OpenSSL failure.
TlsIdentity make_tls_identity();

// One identity per test program, made on first use (key generation costs a few ms).
const TlsIdentity& shared_tls_identity();

}  // namespace kestrelon::testing
