// The TLS module, end to end: only the module links OpenSSL, a recording maps it only
// once it speaks TLS, a program without its module goes on retrying, and a relocated
// install finds the module of its own folder.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/recorder.h"
#include "tests/support/certificates.h"
#include "tests/support/station_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::StationProcess;
using testsupport::TestCertificates;

const TestCertificates& certificates() { return TestCertificates::shared(); }

std::vector<std::string> tls(std::vector<std::string> args) {
  std::vector<std::string> all = TestCertificates::stationArgs(certificates().good());
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::string mapsOf(pid_t pid) { return testsupport::readFile("/proc/" + std::to_string(pid) + "/maps"); }

bool waitForFiles(const Recorder& rec, std::size_t count, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (rec.files().size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A copy of the program in bin/ under `root`, with the module in the install's folder
// for it when `withModule` is set. The copy's path.
std::string installCopy(const std::string& root, bool withModule) {
  fs::create_directories(root + "/bin");
  fs::copy_file(TUNRO_BIN, root + "/bin/tunro");
  if (withModule) {
    fs::create_directories(root + "/" TUNRO_TLS_MODULE_DIR);
    fs::copy_file(TUNRO_TLS_MODULE, root + "/" TUNRO_TLS_MODULE_DIR "/tunro-tls.so");
  }
  return root + "/bin/tunro";
}

TEST(TlsModule, OnlyTheModuleLinksOpenSsl) {
  for (const auto& [file, links] : {std::pair{TUNRO_BIN, false}, std::pair{TUNRO_TLS_MODULE, true}}) {
    SCOPED_TRACE(file);
    const auto r = testsupport::runProcess("readelf", {"-d", file});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.err;
    ASSERT_NE(std::string::npos, r.out.find("(NEEDED)")) << r.out;
    EXPECT_EQ(links, r.out.find("[libssl.so") != std::string::npos) << r.out;
    EXPECT_EQ(links, r.out.find("[libcrypto.so") != std::string::npos) << r.out;
  }
}

// A plain-http recording never loads the module nor OpenSSL; an https one does.
TEST(TlsModule, MappedOnlyByAnHttpsRecording) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    StationProcess station(https ? tls(kThreeSongs) : kThreeSongs);
    Recorder rec({"url = \"" + station.url() + "\"", "cafile = \"" + certificates().caFile() + "\""});
    rec.start();
    ASSERT_TRUE(waitForFiles(rec, 1, 30s)) << rec.log();
    const std::string maps = mapsOf(rec.process().pid());
    ASSERT_NE(std::string::npos, maps.find("/tunro")) << "no map of a running program";
    EXPECT_EQ(https, maps.find("/tunro-tls.so\n") != std::string::npos) << maps;
    EXPECT_EQ(https, maps.find("/libssl.so") != std::string::npos) << maps;
    EXPECT_EQ(https, maps.find("/libcrypto.so") != std::string::npos) << maps;
    EXPECT_TRUE(rec.stop().exitedWith(0));
  }
}

// Without its module the program cannot speak TLS: each https attempt is a failed
// connection with one line that says why, retried like any other; nothing crashes.
TEST(TlsModule, MissingModuleIsAFailedConnectionRetried) {
  if (testsupport::fileExists(TUNRO_TLS_MODULE_INSTALLED))
    GTEST_SKIP() << "a module is installed at " << TUNRO_TLS_MODULE_INSTALLED;
  testsupport::ScratchDir install("install");
  const std::string program = installCopy(install.path(), false);
  StationProcess station(tls({"--metaint", "4096"}));
  Recorder rec({"url = \"" + station.url() + "\"", "cafile = \"" + certificates().caFile() + "\""});
  rec.start({}, {}, program);
  const std::string line = "TLS connection to " + station.url() + " failed: cannot load the TLS module: no tunro-tls.so in " +
                           install.path() + "/bin, ";
  ASSERT_TRUE(rec.waitForLog("[try 2]", 30s)) << rec.log();
  const std::string log = rec.log();
  const std::size_t first = log.find(line);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, log.find(line, first + 1)) << log;
  EXPECT_TRUE(rec.process().running());
  EXPECT_TRUE(rec.stop().exitedWith(0));
  EXPECT_TRUE(rec.files().empty());
  EXPECT_EQ("", station.requests());
}

// bin/tunro with its module as an install lays them out, anywhere: the copy records
// through that module, not through the build's.
TEST(TlsModule, RelocatedInstallUsesItsOwnModule) {
  testsupport::ScratchDir install("install");
  const std::string program = installCopy(install.path(), true);
  StationProcess station(tls(kThreeSongs));
  Recorder rec({"url = \"" + station.url() + "\"", "cafile = \"" + certificates().caFile() + "\""});
  rec.start({}, {}, program);
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  ASSERT_TRUE(waitForFiles(rec, 3, 10s)) << rec.log();
  const std::string maps = mapsOf(rec.process().pid());
  EXPECT_NE(std::string::npos, maps.find(fs::canonical(install.path()).string() + "/" TUNRO_TLS_MODULE_DIR "/tunro-tls.so\n")) << maps;
  EXPECT_EQ(std::string::npos, maps.find(std::string(TUNRO_TLS_MODULE) + "\n")) << maps;
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
}

}  // namespace
}  // namespace e2e
