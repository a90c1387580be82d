#include "tests/support/certificates.h"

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

}  // namespace

TestCertificates::TestCertificates() {
  const std::string& d = dir_.path();
  caFile_ = dir_.file("ca.pem");
  caKey_ = dir_.file("ca.key");
  openssl(with({"req", "-x509"}, with(kNewKey, {"-keyout", caKey_, "-out", caFile_, "-subj", "/CN=Tunro Test CA",
                                                "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                                                "-addext", "keyUsage=critical,keyCertSign,cRLSign"})),
          d);
  good_ = make("good", kGoodNames, false);
  wrongHost_ = make("wrong", "DNS:wrong.example", false);
  expired_ = make("expired", kGoodNames, true);
  selfSigned_ = {dir_.file("self.pem"), dir_.file("self.key")};
  openssl(with({"req", "-x509"}, with(kNewKey, {"-keyout", selfSigned_.key, "-out", selfSigned_.cert, "-subj",
                                                "/CN=localhost", "-days", "2", "-addext",
                                                std::string("subjectAltName=") + kGoodNames})),
          d);
}

CertificatePair TestCertificates::make(const std::string& name, const std::string& names, bool expired) {
  const CertificatePair pair{dir_.file(name + ".pem"), dir_.file(name + ".key")};
  const std::string csr = dir_.file(name + ".csr");
  const std::string ext = dir_.file(name + ".ext");
  writeFile(ext, "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl(with({"req"}, with(kNewKey, {"-keyout", pair.key, "-out", csr, "-subj", "/CN=" + name})), dir_.path());
  openssl({"x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey_, "-set_serial",
           std::to_string(expired ? 3 : name.size() + 10), "-days", "2", "-extfile", ext, "-out", pair.cert},
          dir_.path(), expired);
  return pair;
}

std::vector<std::string> TestCertificates::stationArgs(const CertificatePair& pair) {
  return {"--tls-cert", pair.cert, "--tls-key", pair.key};
}

}  // namespace testsupport
