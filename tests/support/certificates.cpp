#include "tests/support/certificates.h"

#include <functional>
#include <stdexcept>

#include "tests/support/time_helpers.h"

namespace testsupport {

namespace {

const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
const char kGoodNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

void openssl(std::vector<std::string> args, const std::string& dir, bool fakeOldClock = false) {
  // The expired certificate is issued by a clock set back to 2020: libfaketime preloaded
  // into openssl itself (its faketime wrapper shares the time through a semaphore named
  // after its process id, which a killed run can leave behind for the next one).
  ProcessOptions options = fakeOldClock ? clockAt("2020-01-01 00:00:00", "UTC") : ProcessOptions{};
  options.workDir = dir;
  const RunResult r = runProcess("openssl", args, options, std::chrono::seconds(30));
  if (!r.status.exitedWith(0)) throw std::runtime_error("openssl failed: " + r.err);
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes of the first base64 block of a PEM file (between its BEGIN and END lines).
std::string pemBody(const std::string& pem) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t begin = pem.find('\n', pem.find("-----BEGIN "));
  const std::size_t end = pem.find("-----END ", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = begin; i < end && pem[i] != '='; ++i) {
    const std::size_t digit = kDigits.find(pem[i]);
    if (digit == std::string_view::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

// Runs `sign`, an openssl command that writes the certificate `cert` with a new ECDSA
// signature, until both numbers of that signature take the 32 bytes of P-256: Wine's
// crypt32 finds a signature whose r or s is shorter (below 2^248, about one signature in
// 128) not valid, and any chain through that certificate fails there.
void signFull(const std::string& cert, const std::function<void()>& sign) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    sign();
    if (signatureNumbersFull(pemBody(readFile(cert)), 32)) return;
  }
  throw std::runtime_error("openssl made no signature of full length for " + cert);
}

// One DER element at the start of `der`, taken off it; false when there is no whole one.
bool takeElement(std::string_view& der, unsigned char& tag, std::string_view& contents) {
  if (der.size() < 2) return false;
  tag = static_cast<unsigned char>(der[0]);
  std::size_t length = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  if (length >= 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || der.size() < header + bytes) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[header + i]);
    header += bytes;
  }
  if (der.size() - header < length) return false;
  contents = der.substr(header, length);
  der.remove_prefix(header + length);
  return true;
}

}  // namespace

bool signatureNumbersFull(std::string_view der, std::size_t size) {
  constexpr unsigned char kSequence = 0x30, kBitString = 0x03, kInteger = 0x02;
  unsigned char tag = 0;
  std::string_view certificate, part, signature;
  if (!takeElement(der, tag, certificate) || tag != kSequence) return false;
  // The signed part and the algorithm, then the signature as a bit string that holds
  // SEQUENCE { INTEGER r, INTEGER s }.
  for (int i = 0; i < 2; ++i)
    if (!takeElement(certificate, tag, part) || tag != kSequence) return false;
  if (!takeElement(certificate, tag, part) || tag != kBitString || part.empty() || part[0] != 0) return false;
  part.remove_prefix(1);
  if (!takeElement(part, tag, signature) || tag != kSequence) return false;
  for (int i = 0; i < 2; ++i) {
    std::string_view number;
    if (!takeElement(signature, tag, number) || tag != kInteger) return false;
    // DER puts a zero byte before a positive number whose first bit is set.
    if (!number.empty() && number[0] == 0) number.remove_prefix(1);
    if (number.size() != size) return false;
  }
  return true;
}

TestCertificates::TestCertificates() {
  const std::string& d = dir_.path();
  caFile_ = dir_.file("ca.pem");
  caKey_ = dir_.file("ca.key");
  signFull(caFile_, [&] {
    openssl(with({"req", "-x509"}, with(kNewKey, {"-keyout", caKey_, "-out", caFile_, "-subj", "/CN=Tunro Test CA",
                                                  "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                                                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"})),
            d);
  });
  good_ = make("good", kGoodNames, false);
  wrongHost_ = make("wrong", "DNS:wrong.example", false);
  expired_ = make("expired", kGoodNames, true);
  selfSigned_ = {dir_.file("self.pem"), dir_.file("self.key")};
  signFull(selfSigned_.cert, [&] {
    openssl(with({"req", "-x509"}, with(kNewKey, {"-keyout", selfSigned_.key, "-out", selfSigned_.cert, "-subj",
                                                  "/CN=localhost", "-days", "2", "-addext",
                                                  std::string("subjectAltName=") + kGoodNames})),
            d);
  });
}

CertificatePair TestCertificates::make(const std::string& name, const std::string& names, bool expired) {
  const CertificatePair pair{dir_.file(name + ".pem"), dir_.file(name + ".key")};
  const std::string csr = dir_.file(name + ".csr");
  const std::string ext = dir_.file(name + ".ext");
  writeFile(ext, "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl(with({"req"}, with(kNewKey, {"-keyout", pair.key, "-out", csr, "-subj", "/CN=" + name})), dir_.path());
  signFull(pair.cert, [&] {
    openssl({"x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey_, "-set_serial",
             std::to_string(expired ? 3 : name.size() + 10), "-days", "2", "-extfile", ext, "-out", pair.cert},
            dir_.path(), expired);
  });
  return pair;
}

std::vector<std::string> TestCertificates::stationArgs(const CertificatePair& pair) {
  return {"--tls-cert", pair.cert, "--tls-key", pair.key};
}

}  // namespace testsupport
