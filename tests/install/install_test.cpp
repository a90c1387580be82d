// What an administrator installs: the manual pages, `cmake --install`, the systemd unit
// and the Debian package. The tools these checks need (man, groff, systemd-analyze,
// dpkg-deb, lintian) are installed by scripts/deps; a test whose tool is missing is
// skipped with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/captures.h"
#include "tests/support/certificates.h"
#include "tests/support/station_process.h"
#include "tests/support/subprocess.h"
#include "tools/station_audio.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::runProcess;

const std::string kSource = TUNRO_SOURCE_DIR;
const std::string kBuild = TUNRO_BUILD_DIR;

bool have(const std::string& tool) {
  return runProcess("/bin/sh", {"-c", "command -v \"$0\" >/dev/null", tool}).status.exitedWith(0);
}

#define REQUIRE_TOOL(tool) \
  if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)"

// The text between two marker lines (the first line holding `from`, the next holding `to`).
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t begin = text.find(from);
  if (begin == std::string::npos) return "";
  const std::size_t end = text.find(to, begin + from.size());
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

using testsupport::captures;

// The entries of a manual page section: the ".TP" paragraphs whose tag is ".B word".
std::set<std::string> manEntries(const std::string& page, const std::string& section) {
  return captures(between(page, ".SH " + section + "\n", "\n.SH "), R"(\n\.TP\n\.B ([^ \n]+)\n)");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const char* const kPages[] = {"tunro.1", "tunro.conf.5"};

// The installed manual pages under `root` name the example and the TLS module where
// the install under `prefix` put them.
void expectPagesName(const std::string& root, const std::string& prefix) {
  for (const char* page : {"share/man/man1/tunro.1.gz", "share/man/man5/tunro.conf.5.gz"}) {
    SCOPED_TRACE(page);
    const auto text = runProcess("gzip", {"-dc", root + "/" + page});
    ASSERT_TRUE(text.status.exitedWith(0)) << text.err;
    EXPECT_NE(std::string::npos, text.out.find(".I " + prefix + "/share/doc/tunro/tunro.conf.example\n"));
    if (prefix != "/usr") {
      EXPECT_EQ(std::string::npos, text.out.find("/usr/share/doc/tunro")) << "a path of another prefix";
      EXPECT_EQ(std::string::npos, text.out.find("/usr/lib/tunro")) << "a path of another prefix";
    }
  }
  const std::string commands = runProcess("gzip", {"-dc", root + "/share/man/man1/tunro.1.gz"}).out;
  EXPECT_NE(std::string::npos, commands.find(".I " + prefix + "/" TUNRO_TLS_MODULE_DIR "/tunro-tls.so\n"));
  EXPECT_NE(std::string::npos, commands.find("cp " + prefix + "/share/doc/tunro/tunro.conf.example /etc/tunro/"));
}

// An installed `program` records a song of an https station: it found the TLS module
// it was installed with, wherever the install was put.
void expectRecordsHttps(const std::string& program) {
  static const testsupport::TestCertificates certificates;
  std::vector<std::string> args = testsupport::TestCertificates::stationArgs(certificates.good());
  args.insert(args.end(), {"--connections", "1", "--metaint", "8192", "--title", "3", "Alpha - One", "--title", "3",
                           "Beta - Two", "--script-end", "close"});
  testsupport::StationProcess station(args);
  testsupport::ScratchDir dir("https");
  testsupport::writeFile(dir.file("tunro.conf"), "url = \"" + station.url() + "\"\nsavedirectory = \"" +
                                                     dir.file("rec") + "\"\nlogfile = \"" + dir.file("tunro.log") +
                                                     "\"\ncafile = \"" + certificates.caFile() + "\"\n");
  testsupport::Process tunro(program, {"-c", dir.file("tunro.conf")});
  ASSERT_TRUE(station.waitFor(60s).has_value()) << station.log();
  tunro.terminate();
  const auto status = tunro.waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(0)) << status->describe();
  const std::string song = readFile(dir.file("rec/Alpha - One.mp3"));
  EXPECT_EQ(stationAudio(8192, 3 * 8192), song.substr(0, 3 * 8192)) << readFile(dir.file("tunro.log"));
}

TEST(ManualPages, FormatWithoutWarnings) {
  REQUIRE_TOOL("groff");
  REQUIRE_TOOL("man");
  testsupport::ProcessOptions options;
  options.env = {"MANWIDTH=80", "LC_ALL=C.UTF-8"};
  for (const char* name : kPages) {
    SCOPED_TRACE(name);
    const std::string page = kSource + "/man/" + name;
    const auto groff = runProcess("groff", {"-ww", "-z", "-man", page}, options);
    EXPECT_TRUE(groff.status.exitedWith(0));
    EXPECT_EQ("", groff.err);
    const auto man = runProcess("man", {"--warnings", "-l", page}, options);
    EXPECT_TRUE(man.status.exitedWith(0));
    EXPECT_EQ("", man.err);
    EXPECT_NE(std::string::npos, man.out.find("SEE ALSO"));
  }
  // Both forms of the usage text are in the synopsis (rendered in ASCII).
  options.env = {"MANWIDTH=80", "LC_ALL=C"};
  const auto man = runProcess("man", {"-l", kSource + "/man/tunro.1"}, options);
  EXPECT_NE(std::string::npos, man.out.find("tunro [-c file] [-g]\n")) << man.out;
  EXPECT_NE(std::string::npos, man.out.find("tunro URL [-d folder] [-l duration] [-c file] [-g]\n")) << man.out;
}

// The README's tables and the manual pages tell the same keys and exit statuses.
TEST(ManualPages, KeysAndExitStatusesMatchTheReadme) {
  const std::string readme = readFile(kSource + "/README.md");
  const std::set<std::string> readmeKeys =
      captures(between(readme, "<!-- section:config -->", "<!-- /section:config -->"), R"(\n\| `(\w+)` \|)");
  const std::set<std::string> readmeStatuses =
      captures(between(readme, "<!-- section:exit -->", "<!-- /section:exit -->"), R"(\n\| (\d+) \|)");
  ASSERT_GE(readmeKeys.size(), 10u);
  ASSERT_GE(readmeStatuses.size(), 3u);
  EXPECT_EQ(readmeKeys, manEntries(readFile(kSource + "/man/tunro.conf.5"), "OPTIONS"));
  EXPECT_EQ(readmeStatuses, manEntries(readFile(kSource + "/man/tunro.1"), "EXIT STATUS"));
}

// The example configuration, which the package and the Windows zip hold, names every key
// of the README's table: set, commented out with its default, or shown in an example.
TEST(Example, NamesEveryKeyOfTheReadme) {
  const std::string readme = readFile(kSource + "/README.md");
  const std::set<std::string> readmeKeys =
      captures(between(readme, "<!-- section:config -->", "<!-- /section:config -->"), R"(\n\| `(\w+)` \|)");
  ASSERT_GE(readmeKeys.size(), 10u);
  const std::set<std::string> exampleKeys =
      captures(readFile(kSource + "/tunro.conf.example"), R"((?:^|\n)(?://\s*)?(\w+) = ")");
  for (const std::string& key : readmeKeys) EXPECT_EQ(1u, exampleKeys.count(key)) << key;
}

// The service's unit at `unitPath` runs as the system user and group tunro, whose state
// folder the group may read, and the sysusers.d file at `sysusersPath` makes them: run
// by systemd-sysusers on a root of the test's own, it writes both.
void expectServiceUser(const std::string& unitPath, const std::string& sysusersPath) {
  const std::string unit = readFile(unitPath);
  for (const char* line : {"\nUser=tunro\n", "\nGroup=tunro\n", "\nStateDirectory=tunro/%i\n",
                           "\nStateDirectoryMode=0750\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, unit.find(line)) << unit;
  }
  EXPECT_EQ(std::string::npos, unit.find("DynamicUser")) << unit;
  if (!have("systemd-sysusers")) {
    std::cerr << "systemd-sysusers is not installed: the user's declaration is not tried\n";
    return;
  }
  testsupport::ScratchDir root("sysusers");
  std::filesystem::create_directory(root.file("etc"));
  const auto made = runProcess("systemd-sysusers", {"--root=" + root.path(), sysusersPath});
  ASSERT_TRUE(made.status.exitedWith(0)) << made.err;
  EXPECT_TRUE(std::regex_search(readFile(root.file("etc/passwd")),
                                std::regex(R"((^|\n)tunro:x:\d+:\d+:[^:\n]*:/var/lib/tunro:/usr/sbin/nologin\n)")))
      << readFile(root.file("etc/passwd"));
  EXPECT_TRUE(std::regex_search(readFile(root.file("etc/group")), std::regex(R"((^|\n)tunro:x:\d+:\n)")))
      << readFile(root.file("etc/group"));
}

// `cmake --install` under a prefix: the program and its two modules, its manual pages
// (which name the files under that prefix), the example, the unit, which names the
// installed program and passes systemd's own check, and the service's user.
TEST(Install, PutsProgramPagesExampleAndUnitUnderThePrefix) {
  testsupport::ScratchDir prefix("prefix");
  const auto install = runProcess("cmake", {"--install", kBuild, "--prefix", prefix.path()}, {}, 120s);
  ASSERT_TRUE(install.status.exitedWith(0)) << install.out << install.err;

  const auto version = runProcess(prefix.file("bin/tunro"), {"-V"});
  EXPECT_EQ("Tunro/1.5\n", version.out);
  for (const char* file : {TUNRO_TLS_MODULE_DIR "/tunro-tls.so", TUNRO_TLS_MODULE_DIR "/tunro-mpg123.so",
                           "share/man/man1/tunro.1.gz",
                           "share/man/man5/tunro.conf.5.gz", "share/doc/tunro/tunro.conf.example",
                           "lib/systemd/system/tunro@.service", "lib/sysusers.d/tunro.conf"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(testsupport::fileExists(prefix.file(file)));
  }
  expectRecordsHttps(prefix.file("bin/tunro"));
  EXPECT_EQ(readFile(kSource + "/tunro.conf.example"), readFile(prefix.file("share/doc/tunro/tunro.conf.example")));
  expectPagesName(prefix.path(), prefix.path());
  const std::string unitPath = prefix.file("lib/systemd/system/tunro@.service");
  EXPECT_NE(std::string::npos,
            readFile(unitPath).find("\nExecStart=" + prefix.file("bin/tunro") + " -c /etc/tunro/%i.conf\n"));
  expectServiceUser(unitPath, prefix.file("lib/sysusers.d/tunro.conf"));

  if (!have("systemd-analyze")) {
    std::cerr << "systemd-analyze is not installed: the unit is not verified\n";
    return;
  }
  // The manual pages it names are looked up among the installed ones.
  testsupport::ProcessOptions options;
  options.env = {"MANPATH=" + prefix.file("share/man")};
  const auto verify = runProcess("systemd-analyze", {"verify", unitPath}, options);
  // Every complaint about the unit names it; other lines are about the machine (no
  // system manager running in a container, for example) and are only shown.
  bool aboutTheUnit = false;
  for (const auto& line : lines(verify.out + verify.err)) {
    const bool mine = line.find("tunro") != std::string::npos;
    aboutTheUnit = aboutTheUnit || mine;
    EXPECT_FALSE(mine) << line;
  }
  if (!verify.status.exitedWith(0) && !aboutTheUnit)
    std::cerr << "systemd-analyze verify failed on this machine: " << verify.err << "\n";
}

// The Debian package of this build: its content, one maintainer script (the service's
// user and group, made by systemd-sysusers), a dependency for every shared library the
// program links, an installed program that runs, and no error or warning from lintian.
TEST(Package, BuildsInstallsAndPassesLintian) {
  REQUIRE_TOOL("cpack");
  REQUIRE_TOOL("dpkg-deb");
  REQUIRE_TOOL("dpkg-shlibdeps");
  testsupport::ScratchDir out("package");
  const auto cpack = runProcess("cpack", {"--config", kBuild + "/CPackConfig.cmake", "-B", out.path()}, {}, 300s);
  ASSERT_TRUE(cpack.status.exitedWith(0)) << cpack.out << cpack.err;
  const std::string arch = lines(runProcess("dpkg", {"--print-architecture"}).out).at(0);
  const std::string deb = out.file("tunro_1.5_" + arch + ".deb");
  ASSERT_TRUE(testsupport::fileExists(deb)) << cpack.out;

  const std::string listing = runProcess("dpkg-deb", {"-c", deb}).out;
  for (const char* path : {"./usr/bin/tunro", "./usr/" TUNRO_TLS_MODULE_DIR "/tunro-tls.so",
                           "./usr/" TUNRO_TLS_MODULE_DIR "/tunro-mpg123.so", "./usr/share/man/man1/tunro.1.gz",
                           "./usr/share/man/man5/tunro.conf.5.gz", "./usr/share/doc/tunro/tunro.conf.example",
                           "./usr/share/doc/tunro/copyright", "./usr/share/doc/tunro/changelog.gz",
                           "./usr/lib/systemd/system/tunro@.service", "./usr/lib/sysusers.d/tunro.conf"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(std::string::npos, listing.find(" " + std::string(path) + "\n")) << listing;
  }
  for (const auto& line : lines(listing)) EXPECT_NE(std::string::npos, line.find(" root/root ")) << line;

  // The control file, the checksums and the script that makes the service's user: it
  // has systemd-sysusers read the package's sysusers.d file, where there is systemd.
  testsupport::ScratchDir ctrl("control");
  ASSERT_TRUE(runProcess("dpkg-deb", {"-e", deb, ctrl.file("DEBIAN")}).status.exitedWith(0));
  const auto members = runProcess("ls", {ctrl.file("DEBIAN")}).out;
  EXPECT_EQ("control\nmd5sums\npostinst\n", members);
  const std::string postinst = readFile(ctrl.file("DEBIAN/postinst"));
  EXPECT_EQ(0u, postinst.find("#!/bin/sh\n"));
  EXPECT_NE(std::string::npos, postinst.find("\tsystemd-sysusers tunro.conf\n")) << postinst;
  EXPECT_TRUE(runProcess("sh", {"-n", ctrl.file("DEBIAN/postinst")}).status.exitedWith(0));

  testsupport::ScratchDir root("root");
  ASSERT_TRUE(runProcess("dpkg", {"-x", deb, root.path()}).status.exitedWith(0));
  EXPECT_EQ("Tunro/1.5\n", runProcess(root.file("usr/bin/tunro"), {"-V"}).out);
  expectRecordsHttps(root.file("usr/bin/tunro"));
  expectPagesName(root.file("usr"), "/usr");
  EXPECT_NE(std::string::npos,
            readFile(root.file("usr/lib/systemd/system/tunro@.service")).find("\nExecStart=/usr/bin/tunro "));
  expectServiceUser(root.file("usr/lib/systemd/system/tunro@.service"), root.file("usr/lib/sysusers.d/tunro.conf"));

  // Every shared library that a program or library of the package needs comes from a
  // package it depends on. ldd may name a library by a merged-/usr alias that dpkg does
  // not know (/lib/... for /usr/lib/...): its real path is asked for then.
  const std::string depends = runProcess("dpkg-deb", {"-f", deb, "Depends"}).out;
  const std::set<std::string> dependencies = captures(depends, R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+))");
  const std::regex needed(R"(=> (/\S+))");
  std::set<std::string> owners;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    if (!entry.is_regular_file()) continue;
    for (const auto& line : lines(runProcess("ldd", {entry.path().string()}).out)) {
      std::smatch m;
      if (!std::regex_search(line, m, needed)) continue;
      SCOPED_TRACE(entry.path().string() + ": " + line);
      auto owner = runProcess("dpkg", {"-S", m[1].str()});
      if (!owner.status.exitedWith(0))
        owner = runProcess("dpkg", {"-S", std::filesystem::canonical(m[1].str()).string()});
      ASSERT_TRUE(owner.status.exitedWith(0)) << "from no package";
      const std::string package = owner.out.substr(0, owner.out.find_first_of(":,"));
      owners.insert(package);
      EXPECT_TRUE(dependencies.count(package)) << depends;
    }
  }
  // The https support (through the TLS module): libssl3 (libssl3t64 on later releases).
  EXPECT_NE(owners.end(), std::find_if(owners.begin(), owners.end(),
                                       [](const std::string& p) { return p.starts_with("libssl"); }))
      << depends;

  if (!have("lintian")) {
    std::cerr << "lintian is not installed: the package is not checked by it\n";
    return;
  }
  const auto lintian = runProcess("lintian", {deb}, {}, 300s);
  for (const auto& line : lines(lintian.out)) {
    EXPECT_NE(0u, line.rfind("E: ", 0)) << line;
    EXPECT_NE(0u, line.rfind("W: ", 0)) << line;
  }
}

}  // namespace
