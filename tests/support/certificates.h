// Certificates for the TLS tests, made for each test run with the openssl command in a
// scratch folder of their own (never kept, never committed): a test CA, and server
// certificates for localhost / 127.0.0.1 / ::1 that are good, for another host name,
// expired, or self-signed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/subprocess.h"

namespace testsupport {

struct CertificatePair {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

// True when both numbers (r and s) of the ECDSA signature of the DER certificate `der`
// take `size` bytes, not counting the zero byte that DER may put first; false when one is
// shorter or longer, or when `der` is no such certificate. Every signature of the
// certificates below passes it for P-256 (32 bytes).
bool signatureNumbersFull(std::string_view der, std::size_t size);

class TestCertificates {
 public:
  // Makes all of them (a few hundredths of a second); throws std::runtime_error with
  // openssl's message when a step fails.
  TestCertificates();

  // One set for the whole test program, made at its first use.
  static const TestCertificates& shared() {
    static const TestCertificates made;
    return made;
  }

  // The CA's certificate: what `cafile` names to trust the good certificates.
  const std::string& caFile() const { return caFile_; }
  // Signed by the CA for DNS:localhost, IP:127.0.0.1 and IP:::1, valid now.
  const CertificatePair& good() const { return good_; }
  // Signed by the CA, valid now, but only for DNS:wrong.example.
  const CertificatePair& wrongHost() const { return wrongHost_; }
  // Signed by the CA for the good names, valid only in January 2020.
  const CertificatePair& expired() const { return expired_; }
  // For the good names, signed by itself.
  const CertificatePair& selfSigned() const { return selfSigned_; }

  // The station options that serve `pair`: {"--tls-cert", cert, "--tls-key", key}.
  static std::vector<std::string> stationArgs(const CertificatePair& pair);

 private:
  CertificatePair make(const std::string& name, const std::string& names, bool expired);

  ScratchDir dir_{"certs"};
  std::string caFile_;
  std::string caKey_;
  CertificatePair good_, wrongHost_, expired_, selfSigned_;
};

}  // namespace testsupport
