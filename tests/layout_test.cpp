// The shape of the source tree: every include of the program names its header by its
// path from src/, points down the layers only (recording over settings and stream, both
// over support, everything over the platform interface; settings and stream never use
// each other), and no module reaches itself again through its includes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(TUNRO_SOURCE_DIR) / "src";

// The folder a source file lies in, from src/: "recording", "platform/posix", "" for main.cpp.
std::string folderOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "" : relative.substr(0, slash);
}

// The first folder of a path from src/: "stream" for "stream/hls".
std::string topOf(const std::string& folder) { return folder.substr(0, folder.find('/')); }

// How high a folder stands; a file may include only files of its own folder or of a
// folder that stands lower, and never the other folder of its own height. A folder
// inside one of the layers above the platform (stream/hls) stands where its layer
// stands, and the files of a layer may use each other.
int heightOf(const std::string& whole) {
  const std::string folder = topOf(whole);
  if (folder.empty()) return 4;  // main.cpp
  if (folder == "recording") return 3;
  if (folder == "settings" || folder == "stream") return 2;
  if (folder == "support") return 1;
  return 0;  // platform and the folders of its platforms and modules
}

// The module of a file: its path without the extension (a header and its source).
std::string moduleOf(const std::string& relative) { return relative.substr(0, relative.rfind('.')); }

struct Include {
  std::string from;  // file, relative to src/
  std::string to;    // as written between the quotes
};

std::vector<Include> quotedIncludes() {
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Include> all;
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string from = fs::relative(entry.path(), kSource).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, include)) all.push_back({from, m[1]});
  }
  return all;
}

TEST(SourceTree, IncludesNameHeadersFromTheSourceRootAndPointDown) {
  const std::vector<Include> includes = quotedIncludes();
  ASSERT_FALSE(includes.empty());
  for (const Include& i : includes) {
    SCOPED_TRACE(i.from + " includes " + i.to);
    ASSERT_TRUE(fs::is_regular_file(kSource / i.to)) << "not a path from src/";
    const std::string from = folderOf(i.from), to = folderOf(i.to);
    if (from == to) continue;
    if (heightOf(from) == 0) {
      // The platform interface (src/platform/) knows none of its implementations, and
      // one platform's folder none of another's.
      EXPECT_EQ("platform", to) << "points into another platform's folder";
    } else if (topOf(from) != topOf(to)) {
      EXPECT_LT(heightOf(to), heightOf(from)) << "points up or sideways";
    }
  }
}

TEST(SourceTree, NoModuleReachesItselfThroughItsIncludes) {
  std::map<std::string, std::set<std::string>> uses;
  for (const Include& i : quotedIncludes())
    if (moduleOf(i.from) != moduleOf(i.to)) uses[moduleOf(i.from)].insert(moduleOf(i.to));
  // Depth-first search; a module met again while it is on the path closes a circle.
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    path.push_back(m);
    for (const std::string& next : uses[m]) {
      if (state[next] == 1) {
        std::string circle;
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) circle += *it + " -> ";
        ADD_FAILURE() << "circle: " << circle << next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[m] = 2;
  };
  for (const auto& [module, ignored] : uses)
    if (state[module] == 0) visit(module);
}

}  // namespace
