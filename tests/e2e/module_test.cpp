// The TLS module, end to end: only the module links OpenSSL, a recording maps it only
// once it speaks TLS, a program without its module goes on retrying, and a relocated
// install finds the module of its own folder. For the Windows program the same with its
// own names: tunro-tls.dll is the only one to import Schannel (secur32.dll, crypt32.dll)
// and is looked for beside tunro.exe only; Wine maps both as files, which /proc shows.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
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

// The file name of the module of the program under test.
std::string moduleName() { return windowsProgram() ? "tunro-tls.dll" : "tunro-tls.so"; }

// A copy of the program in bin/ under `root`, with the module in the install's folder
// for it when `withModule` is set (for tunro.exe: beside it, its only place). The copy's
// path.
std::string installCopy(const std::string& root, bool withModule) {
  fs::create_directories(root + "/bin");
  if (windowsProgram()) {
    fs::copy_file(programUnderTest().path, root + "/bin/tunro.exe");
    if (withModule) fs::copy_file(moduleOfProgramUnderTest(), root + "/bin/tunro-tls.dll");
    return root + "/bin/tunro.exe";
  }
  fs::copy_file(TUNRO_BIN, root + "/bin/tunro");
  if (withModule) {
    fs::create_directories(root + "/" TUNRO_TLS_MODULE_DIR);
    fs::copy_file(TUNRO_TLS_MODULE, root + "/" TUNRO_TLS_MODULE_DIR "/tunro-tls.so");
  }
  return root + "/bin/tunro";
}

TEST(TlsModule, OnlyTheModuleLinksOpenSsl) {
  if (windowsProgram()) {
    for (const auto& [file, imports] :
         {std::pair{programUnderTest().path, false}, std::pair{moduleOfProgramUnderTest(), true}}) {
      SCOPED_TRACE(file);
      const auto r = testsupport::runProcess("x86_64-w64-mingw32-objdump", {"-p", file});
      ASSERT_TRUE(r.status.exitedWith(0)) << r.err;
      ASSERT_NE(std::string::npos, r.out.find("DLL Name: KERNEL32.dll")) << r.out;
      EXPECT_EQ(imports, r.out.find("DLL Name: Secur32.dll") != std::string::npos) << r.out;
      EXPECT_EQ(imports, r.out.find("DLL Name: CRYPT32.dll") != std::string::npos) << r.out;
      // Fully static: no DLL of MinGW's to ship beside it.
      EXPECT_EQ(std::string::npos, r.out.find("libwinpthread")) << r.out;
      EXPECT_EQ(std::string::npos, r.out.find("libstdc++")) << r.out;
    }
    return;
  }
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
    EXPECT_EQ(https, maps.find("/" + moduleName() + "\n") != std::string::npos) << maps;
    if (windowsProgram()) {
      EXPECT_EQ(https, maps.find("/secur32.dll\n") != std::string::npos) << maps;
    } else {
      EXPECT_EQ(https, maps.find("/libssl.so") != std::string::npos) << maps;
      EXPECT_EQ(https, maps.find("/libcrypto.so") != std::string::npos) << maps;
    }
    EXPECT_TRUE(rec.stop().exitedWith(0));
  }
}

// Without its module the program cannot speak TLS: each https attempt is a failed
// connection with one line that says why, retried like any other; nothing crashes.
TEST(TlsModule, MissingModuleIsAFailedConnectionRetried) {
  if (!windowsProgram() && testsupport::fileExists(TUNRO_TLS_MODULE_INSTALLED))
    GTEST_SKIP() << "a module is installed at " << TUNRO_TLS_MODULE_INSTALLED;
  testsupport::ScratchDir install("install");
  const std::string program = installCopy(install.path(), false);
  StationProcess station(tls({"--metaint", "4096"}));
  Recorder rec({"url = \"" + station.url() + "\"", "cafile = \"" + certificates().caFile() + "\""});
  rec.start({}, {}, program);
  // Where it looked: the folder of the program (for tunro.exe as Windows names it, on
  // Wine's drive Z:, and the only place it looks).
  std::string folder = install.path() + "/bin";
  if (windowsProgram()) {
    std::replace(folder.begin(), folder.end(), '/', '\\');
    folder = "Z:" + folder;
  }
  const std::string line = "TLS connection to " + station.url() + " failed: cannot load the TLS module: no " +
                           moduleName() + " in " + folder + (windowsProgram() ? "\n" : ", ");
  ASSERT_TRUE(rec.waitForLog("[try 2]", 30s)) << rec.log();
  const std::string log = rec.log();
  const std::size_t first = log.find(line);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, log.find(line, first + 1)) << log;
  EXPECT_TRUE(rec.process().running());
  EXPECT_TRUE(rec.stop().exitedWith(4)) << "nothing was recorded";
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
  const std::string own = windowsProgram() ? fs::canonical(install.path()).string() + "/bin/tunro-tls.dll\n"
                                           : fs::canonical(install.path()).string() + "/" TUNRO_TLS_MODULE_DIR "/tunro-tls.so\n";
  EXPECT_NE(std::string::npos, maps.find(own)) << maps;
  EXPECT_EQ(std::string::npos, maps.find(moduleOfProgramUnderTest() + "\n")) << maps;
  EXPECT_TRUE(rec.stop().exitedWith(0));
  expectThreeSongs(rec);
}

}  // namespace
}  // namespace e2e
