// The Windows zip (scripts/package-windows), end to end: unpacked as a user unpacks it,
// it holds what the quick start names, its texts have Windows line ends, and its
// tunro.exe records an https station with its own tunro-tls.dll, under Wine. The zip is
// the one beside the Windows program under test (in its build folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/recorder.h"
#include "tests/support/certificates.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;
using testsupport::TestCertificates;

// True when every line of `text` ends with CR LF.
bool crlfLines(const std::string& text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    if (at == 0 || text[at - 1] != '\r') return false;
  return !text.empty() && text.back() == '\n';
}

TEST(WindowsZip, UnpackedItRecordsAnHttpsStation) {
  if (!windowsProgram()) GTEST_SKIP() << "the zip is the Windows program's (e2e-windows)";
  const fs::path build = fs::path(programUnderTest().path).parent_path();
  std::string zip;
  for (const auto& entry : fs::directory_iterator(build)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("tunro-", 0) == 0 && file.size() > 10 && file.compare(file.size() - 10, 10, "-win64.zip") == 0)
      zip = entry.path().string();
  }
  ASSERT_FALSE(zip.empty()) << "no zip in " << build.string() << ": scripts/package-windows makes it";
  testsupport::ScratchDir unpacked("zip");
  testsupport::ProcessOptions in;
  in.workDir = unpacked.path();
  const auto run = testsupport::runProcess("cmake", {"-E", "tar", "xf", zip}, in, 60s);
  ASSERT_TRUE(run.status.exitedWith(0)) << run.err;
  const std::string name = fs::path(zip).stem().string();
  const std::string folder = unpacked.file(name);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    ++entries;
    EXPECT_TRUE(entry.is_regular_file());
  }
  EXPECT_EQ(5u, entries) << "tunro.exe, tunro-tls.dll, tunro.conf.example, README.txt, LICENSE";
  for (const char* text : {"README.txt", "tunro.conf.example", "LICENSE"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(crlfLines(testsupport::readFile(folder + "/" + text)));
  }
  EXPECT_NE(std::string::npos, testsupport::readFile(folder + "/README.txt").find("tunro -c tunro.conf"));

  const TestCertificates& certificates = TestCertificates::shared();
  std::vector<std::string> args = TestCertificates::stationArgs(certificates.good());
  args.insert(args.end(), kThreeSongs.begin(), kThreeSongs.end());
  StationProcess station(args);
  Recorder rec({"url = \"" + station.urlFor("localhost") + "\"", "cafile = \"" + certificates.caFile() + "\""});
  rec.start({}, {}, folder + "/tunro.exe");
  ASSERT_TRUE(station.waitFor(120s).has_value()) << station.log();
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
  EXPECT_NE(std::string::npos, rec.log().find("TLS session established.\n")) << rec.log();
}

}  // namespace
}  // namespace e2e
