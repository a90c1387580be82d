// The Windows zip (scripts/package-windows), end to end: unpacked as a user unpacks it,
// it holds what the quick start names and the whole user's guide, its texts have Windows
// line ends, and its tunro.exe records an https station with its own tunro-tls.dll, under
// Wine. The zip is the one beside the Windows program under test (in its build folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/e2e/recorder.h"
#include "tests/support/captures.h"
#include "tests/support/certificates.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;
using testsupport::TestCertificates;

// `text` without the CR of its CR LF line ends.
std::string lfLines(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

using testsupport::captures;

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
  EXPECT_EQ(6u, entries) << "tunro.exe, tunro-tls.dll, tunro.conf.example, README.txt, README.html, LICENSE";
  for (const char* text : {"README.txt", "tunro.conf.example", "README.html", "LICENSE"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(crlfLines(testsupport::readFile(folder + "/" + text)));
  }
  // The example with every key, as the source has it.
  EXPECT_EQ(testsupport::readFile(TUNRO_SOURCE_DIR "/tunro.conf.example"),
            lfLines(testsupport::readFile(folder + "/tunro.conf.example")));

  // The quick start: from a console, with -c, and what the guide says of names and paths.
  const std::string quickStart = lfLines(testsupport::readFile(folder + "/README.txt"));
  for (const char* said : {"tunro -c tunro.conf", "not\n   by a double-click", "README.html",
                           "a colon in a\n  title becomes \"-\"", "Paths are written with \"\\\""}) {
    SCOPED_TRACE(said);
    EXPECT_NE(std::string::npos, quickStart.find(said)) << quickStart;
  }
  EXPECT_EQ(std::string::npos, quickStart.find("README.md"));

  // The whole user's guide, every section of README.md, its links to them all found.
  const std::string guide = testsupport::readFile(folder + "/README.html");
  EXPECT_EQ(0u, guide.find("<!DOCTYPE html>\r\n"));
  EXPECT_NE(std::string::npos, guide.find("<meta charset=\"utf-8\">"));
  const std::set<std::string> headings =
      captures(testsupport::readFile(TUNRO_SOURCE_DIR "/README.md"), R"re((?:^|\n)#{1,6} ([^\n]+))re");
  const std::set<std::string> shownHeadings = captures(guide, R"re(<h[1-6] id="[^"]+">([^<]+)</h[1-6]>)re");
  EXPECT_EQ(headings, shownHeadings);
  const std::set<std::string> ids = captures(guide, R"re(<h[1-6] id="([^"]+)">)re");
  EXPECT_EQ(1u, ids.count("tunro-on-windows"));
  const std::set<std::string> targets = captures(guide, R"re(href="#([^"]+)")re");
  EXPECT_FALSE(targets.empty());
  for (const std::string& target : targets) EXPECT_EQ(1u, ids.count(target)) << target;
  // No link to a file that the zip does not hold (HACKING.md is the developers').
  for (const std::string& file : captures(guide, R"re(href="([^#"][^"#]*))re")) {
    SCOPED_TRACE(file);
    if (file.find("://") == std::string::npos) {
      EXPECT_TRUE(fs::exists(folder + "/" + file));
    }
  }
  EXPECT_NE(std::string::npos, guide.find("<td><code>splitsilence</code></td>"));

  // Started with no argument, as a double-click starts it: the usage text, status 255.
  const std::vector<std::string> alone = {folder + "/tunro.exe"};
  const auto usage = testsupport::runProcess(programUnderTest().runner.front(), alone, {}, 60s);
  EXPECT_TRUE(usage.status.exitedWith(255)) << usage.status.describe();
  EXPECT_NE(std::string::npos, usage.err.find("Usage: ./tunro -c path/to/tunro.conf\n")) << usage.err;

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
