#pragma once
// Self-signed certificates for the tests' TLS stand-ins, made by the openssl tool.
#include <string>

namespace tarvex::test {

// PEM files: the certificate (its own chain) and its private key.
struct TestCertificate {
    std::string certificate_file, key_file;
};

// A certificate made in dir for the given subjectAltName entries ("DNS:localhost",
// "IP:127.0.0.1"). A client trusts it when SSL_CERT_FILE names certificate_file.
TestCertificate make_test_certificate(const std::string& dir,
                                      const std::string& names = "DNS:localhost");

} // namespace tarvex::test
