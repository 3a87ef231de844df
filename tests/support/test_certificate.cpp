// Self-signed certificates for the tests' TLS stand-ins, made with the openssl tool.

#include "support/test_certificate.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tarvex::test {

// Builds one openssl command that writes an unencrypted P-256 key and a certificate valid for two
// days, runs it through the shell and throws on a non-zero status. The file names are fixed, so
// pairs kept side by side need separate directories.
TestCertificate make_test_certificate(const std::string& dir, const std::string& names) {
    TestCertificate made{dir + "/certificate.pem", dir + "/key.pem"};
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=tarvex-test -addext subjectAltName=" +
                          names + " -keyout '" + made.key_file + "' -out '" +
                          made.certificate_file + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    return made;
}

} // namespace tarvex::test
