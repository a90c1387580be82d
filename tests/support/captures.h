// The texts that a regular expression's first group captures, for tests that read
// documents (the README, the manual pages, the zip's user's guide).
#pragma once

#include <regex>
#include <set>
#include <string>

namespace testsupport {

// What the first group of `pattern` captures at each of its matches in `text`.
inline std::set<std::string> captures(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

}  // namespace testsupport
