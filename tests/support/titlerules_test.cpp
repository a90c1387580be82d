#include "support/titlerules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

TitleRules parsed(const std::string& text) {
  int line = 0;
  std::string reason;
  std::optional<TitleRules> rules = parseTitleRules(text, line, reason);
  EXPECT_TRUE(rules.has_value()) << "line " << line << ": " << reason;
  return rules.value_or(TitleRules{});
}

TitleVerdict judged(const TitleRules& rules, const std::string& title) {
  std::vector<bool> slow;
  return judgeTitle(rules, title, directSearch, slow, nullptr);
}

const char* const kExampleRules =
    "# advertisements and jingles\n"
    "skip ^(advert|werbung|publicit)\n"
    "skip jingle\r\n"
    "\n"
    "   # the wish list\n"
    "keep ^(beatles|kinks) - \n"
    "rewrite ^(.*?)\\s*\\((radio edit|single version)\\)$ => \\1\n"
    "rewrite ^(\\S+) - (.*) => \\1 - \\2 [\\\\1]\n";

struct JudgeCase {
  const char* title;
  bool record;
  const char* result;  // the title as the rules leave it
  int skippedBy;
};
const JudgeCase kJudgeCases[] = {
    // title                                   recorded  result                                  skip line
    {"Advert - Buy now",                        false,   "Advert - Buy now",                     2},
    {"WERBUNG",                                 false,   "WERBUNG",                              2},
    {"Station Jingle 3",                        false,   "Station Jingle 3",                     3},
    {"Beatles - Help! (Radio Edit)",            true,    "Beatles - Help! [\\1]",                 0},
    {"kinks - Lola (single version)",           true,    "kinks - Lola [\\1]",                    0},
    {"Kinks - Lola",                            true,    "Kinks - Lola [\\1]",                    0},
    {"Madonna - Vogue",                         false,   "Madonna - Vogue [\\1]",                0},  // no keep rule
    {"Beatles - Jingle Bells",                  false,   "Beatles - Jingle Bells",               3},  // skip wins
};

// The rules in file order: skips win, keep makes a wish list, rewrites take groups and
// each sees what the one before it left; the patterns ignore case.
TEST(TitleRules, ExampleFileJudgesTitles) {
  const TitleRules rules = parsed(kExampleRules);
  ASSERT_EQ(5u, rules.rules.size());
  EXPECT_EQ(7, rules.rules[3].line);
  EXPECT_TRUE(rules.hasKeep());
  for (const JudgeCase& c : kJudgeCases) {
    SCOPED_TRACE(c.title);
    const TitleVerdict v = judged(rules, c.title);
    EXPECT_EQ(c.record, v.record);
    EXPECT_EQ(c.result, v.title);
    EXPECT_EQ(c.skippedBy, v.skippedBy);
    EXPECT_EQ(!c.record && c.skippedBy == 0, v.unwished);
  }
}

TEST(TitleRules, WithoutKeepRulesEveryTitleNotSkippedIsRecorded) {
  const TitleRules rules = parsed("skip ^ad\nrewrite (.*) \\(live\\) => \\1\n");
  EXPECT_TRUE(judged(rules, "Alpha - One").record);
  const TitleVerdict live = judged(rules, "Alpha - One (LIVE)");
  EXPECT_TRUE(live.record);
  EXPECT_EQ("Alpha - One", live.title);
  EXPECT_EQ(std::vector<int>{2}, live.rewrittenBy);
  EXPECT_FALSE(judged(rules, "Ad break").record);
  EXPECT_TRUE(judged(TitleRules{}, "anything").record);
}

struct BadCase {
  const char* text;
  int line;
  const char* reason;  // the start of it
};
const BadCase kBadCases[] = {
    {"skip a\nignore b\n",            2, "unknown rule `ignore': should be skip, keep or rewrite"},
    {"# c\nskip\n",                   2, "no pattern"},
    {"keep    \n",                    1, "no pattern"},
    {"rewrite a -> b\n",              1, "no ` => ' between the pattern and the replacement"},
    {"rewrite a=>b\n",                1, "no ` => ' between the pattern and the replacement"},
    {"rewrite (a) => \\2\n",          1, "\\2 names no group of the pattern"},
    {"skip ok\n\nskip (unclosed\n",   3, ""},  // the library's own reason follows
    {"skip [z-a]\n",                  1, ""},
};

TEST(TitleRules, BadLinesAreNamedWithTheirReason) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.text);
    int line = 0;
    std::string reason;
    EXPECT_FALSE(parseTitleRules(c.text, line, reason).has_value());
    EXPECT_EQ(c.line, line);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(0u, reason.find(c.reason)) << reason;
  }
}

TEST(TitleRules, ReplacementTakesGroupsAndBackslashes) {
  const RuleGroups groups = {"whole", "one", ""};
  EXPECT_EQ("one|", expandReplacement("\\1|\\2", groups));
  EXPECT_EQ("\\1 and \\ and \\x", expandReplacement("\\\\1 and \\ and \\x", groups));
  EXPECT_EQ("", expandReplacement("\\9", groups));
  // An empty replacement is allowed: the title becomes empty.
  const TitleRules rules = parsed("rewrite ^jingle =>\n");
  EXPECT_EQ("", rules.rules[0].replacement);
  EXPECT_EQ("", judged(rules, "Jingle 2").title);
}

// Titles are matched on their first 4 KiB, cut on a whole character.
TEST(TitleRules, LongTitlesAreCutBeforeTheyAreMatched) {
  const TitleRules rules = parsed("rewrite (.*) => \\1\nskip x$\n");
  const std::string title = std::string(kMaxRuleTitle - 1, 'a') + "\xC3\xA9" + "x";
  const TitleVerdict v = judged(rules, title);
  EXPECT_EQ(std::string(kMaxRuleTitle - 1, 'a'), v.title);
  EXPECT_TRUE(v.record);  // the x beyond the cut is not seen
}

// A rule that takes longer than its time is said once and left out for that title and
// every later one; the others go on. (Nested repeats backtrack without end on a title
// that almost matches.)
TEST(TitleRules, ASlowRuleIsLeftOutForGood) {
  const TitleRules rules = parsed("skip ^(a|aa)+$\nrewrite ^(a+)b$ => short\n");
  std::vector<bool> slow;
  std::vector<int> told;
  const auto timed = [](const TitleRule& rule, const std::string& title, RuleGroups& groups) {
    return timedSearch(rule, title, groups, std::chrono::milliseconds(50));
  };
  const auto note = [&told](const TitleRule& rule) { told.push_back(rule.line); };
  const std::string title = std::string(64, 'a') + "b";
  const auto started = std::chrono::steady_clock::now();
  const TitleVerdict first = judgeTitle(rules, title, timed, slow, note);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(first.record);
  EXPECT_EQ("short", first.title);
  EXPECT_EQ(std::vector<int>{1}, told);
  EXPECT_EQ((std::vector<bool>{true, false}), slow);
  // Left out from now on: a title that it would skip at once is recorded.
  EXPECT_TRUE(judgeTitle(rules, "aaaa", timed, slow, note).record);
  EXPECT_EQ(std::vector<int>{1}, told);
}

TEST(TitleRules, TimedSearchGivesTheGroups) {
  const TitleRules rules = parsed("rewrite ^(\\w+) - (\\w+)$ => \\2 by \\1\n");
  RuleGroups groups;
  EXPECT_EQ(std::optional<bool>(true), timedSearch(rules.rules[0], "Alpha - One", groups));
  EXPECT_EQ((RuleGroups{"Alpha - One", "Alpha", "One"}), groups);
  EXPECT_EQ(std::optional<bool>(false), timedSearch(rules.rules[0], "none here", groups));
}

}  // namespace
