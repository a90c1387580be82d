// Title rules (the titlerules file): which stream titles are recorded as songs, and how a
// title is tidied before names and tags are made of it. One rule per line, applied in
// order to each title:
//
//   skip PATTERN                    a matching title is not recorded
//   keep PATTERN                    once any keep rule exists, only matching titles are
//   rewrite PATTERN => REPLACEMENT  the title becomes REPLACEMENT, \1 to \9 its groups
//
// '#' starts a comment line; blank lines are ignored. Patterns are ECMAScript regular
// expressions (std::regex), searched anywhere in the title, case-insensitive. A skip
// rule wins over a keep rule; each rule sees the title as the rewrites before it left it.
//
// The parser is pure. Matching is bounded: a title is matched on its first kMaxRuleTitle
// bytes (cut on a whole UTF-8 character), and each match runs on a thread of its own that
// is waited for at most a set time. A rule that takes longer is left out of that title
// and of every later one (its match goes on in the background until it ends, which the
// recording never waits for).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

// The most bytes of a title that the rules match.
inline constexpr std::size_t kMaxRuleTitle = 4096;

// How long one rule may take on one title before it is left out for good.
inline constexpr std::chrono::milliseconds kRuleTimeLimit{200};

struct TitleRule {
  enum class Kind { Skip, Keep, Rewrite };
  Kind kind = Kind::Skip;
  int line = 0;               // its line in the file, from 1
  std::string pattern;        // as written
  std::string replacement;    // rewrite only, as written
  std::shared_ptr<const std::regex> regex;  // shared with a match still running
};

struct TitleRules {
  std::vector<TitleRule> rules;
  bool hasKeep() const;
};

// Parses the text of a rules file. None on the first line that is no rule, with `line`
// (from 1) and `reason` set: "unknown rule `WORD': should be skip, keep or rewrite",
// "no pattern", "no ` => ' between the pattern and the replacement", "\N names no group
// of the pattern", or the regular expression's own message when the pattern does not
// compile. CR LF line ends read like LF ones.
std::optional<TitleRules> parseTitleRules(std::string_view text, int& line, std::string& reason);

// The groups of a match: [0] the whole match, then each group of the pattern (empty when
// it took part in no match).
using RuleGroups = std::vector<std::string>;

// The replacement of a rewrite with `groups`: \1 to \9 a group (empty when the pattern
// has none of that number), \\ a backslash, every other character as written.
std::string expandReplacement(std::string_view replacement, const RuleGroups& groups);

// What the rules make of one title.
struct TitleVerdict {
  std::string title;           // as the rewrites left it
  bool record = true;          // false: not recorded as a song
  int skippedBy = 0;           // the line of the skip rule that matched; 0: none
  bool unwished = false;       // keep rules exist and none matched
  std::vector<int> rewrittenBy;  // the lines of the rewrites that matched, in order
};

// Runs one rule's search on `title`: whether it matched (its groups in `groups`), or none
// when it did not end in time.
using RuleSearch =
    std::function<std::optional<bool>(const TitleRule& rule, const std::string& title, RuleGroups& groups)>;

// The search itself, waited for as long as it takes.
std::optional<bool> directSearch(const TitleRule& rule, const std::string& title, RuleGroups& groups);

// The search on a thread of its own, waited for at most `limit`; none when it took
// longer (the thread is then left to end by itself, holding its own copies).
std::optional<bool> timedSearch(const TitleRule& rule, const std::string& title, RuleGroups& groups,
                                std::chrono::milliseconds limit = kRuleTimeLimit);

// Applies `rules` in order to `title` (cut to kMaxRuleTitle bytes first). Rules whose
// index is set in `slow` are left out; a rule whose search gives none is set there and
// `onSlow` is told its line (once: it is left out from then on).
TitleVerdict judgeTitle(const TitleRules& rules, std::string_view title, const RuleSearch& search,
                        std::vector<bool>& slow, const std::function<void(const TitleRule&)>& onSlow);
