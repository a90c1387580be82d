// Title rules: the parser of the rules file and the bounded matcher.
#include "support/titlerules.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "support/utf8.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's text, not a copy. A '\r' goes only from the end, which is how
// parseTitleRules reads a CR LF line like an LF one.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The highest group that `replacement` names (\1 to \9); 0 when none.
unsigned highestGroup(std::string_view replacement) {
  unsigned highest = 0;
  // Stopping one short of the end means a lone backslash at the end names no group. For two
  // backslashes and a 1, the skip below lands on the 1 and the result is 0, in step with
  // expandReplacement, which writes that text as \1.
  for (std::size_t i = 0; i + 1 < replacement.size(); ++i) {
    if (replacement[i] != '\\') continue;
    const char next = replacement[i + 1];
    if (next >= '1' && next <= '9') highest = std::max(highest, static_cast<unsigned>(next - '0'));
    ++i;  // "\\" is one backslash: the character after it is no group
  }
  return highest;
}

// One rule of a line that holds one; false with `reason` set otherwise.
bool parseRule(std::string_view text, TitleRule& rule, std::string& reason) {
  std::size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  // The word is compared exactly, so "Skip" is an unknown rule.
  const std::string_view word = text.substr(0, end);
  std::string_view rest = trimmed(text.substr(end));
  if (word == "skip") {
    rule.kind = TitleRule::Kind::Skip;
  } else if (word == "keep") {
    rule.kind = TitleRule::Kind::Keep;
  } else if (word == "rewrite") {
    rule.kind = TitleRule::Kind::Rewrite;
  } else {
    reason = "unknown rule `" + std::string(word) + "': should be skip, keep or rewrite";
    return false;
  }
  if (rule.kind == TitleRule::Kind::Rewrite) {
    // " =>" then a blank or the end of the line: an empty replacement is allowed.
    std::size_t arrow = rest.find(" =>");
    // The first arrow followed by a blank or the end splits the line; later ones belong to the
    // replacement. In "a =>b => c" the arrow at 1 is passed over for the one at 5, giving the
    // pattern "a =>b" and the replacement "c".
    while (arrow != std::string_view::npos && arrow + 3 < rest.size() && !isBlank(rest[arrow + 3]))
      arrow = rest.find(" =>", arrow + 1);
    if (arrow == std::string_view::npos) {
      reason = "no ` => ' between the pattern and the replacement";
      return false;
    }
    // Taken before `rest` is shortened, since `arrow` is an index into the whole of it.
    rule.replacement = std::string(trimmed(rest.substr(arrow + 3)));
    rest = trimmed(rest.substr(0, arrow));
  }
  if (rest.empty()) {
    reason = "no pattern";
    return false;
  }
  rule.pattern = std::string(rest);
  // The constructor throws on a pattern that does not compile; catching it here makes it an
  // ordinary refusal of the line.
  try {
    rule.regex = std::make_shared<const std::regex>(
        rule.pattern, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  } catch (const std::regex_error& e) {
    reason = e.what();
    return false;
  }
  // A skip or keep rule has an empty replacement, hence group 0, and passes. mark_count leaves out
  // the whole match: "(.*) - (.*)" has 2, so \3 is refused.
  const unsigned group = highestGroup(rule.replacement);
  if (group > rule.regex->mark_count()) {
    reason = "\\" + std::to_string(group) + " names no group of the pattern";
    return false;
  }
  return true;
}

// The groups are copied out because `match` only points into `title`. A group that took no part
// becomes an empty string rather than being left out, so that each index stays the group's number.
bool search(const std::regex& regex, const std::string& title, RuleGroups& groups) {
  std::smatch match;
  groups.clear();
  if (!std::regex_search(title, match, regex)) return false;
  for (const auto& group : match) groups.push_back(group.matched ? group.str() : std::string());
  return true;
}

std::string cut(std::string_view title) { return std::string(title.substr(0, utf8CutLength(title, kMaxRuleTitle))); }

}  // namespace

// Looks at the rules as parsed; judgeTitle makes its own check, which also heeds the rules left
// out as slow.
bool TitleRules::hasKeep() const {
  for (const TitleRule& rule : rules)
    if (rule.kind == TitleRule::Kind::Keep) return true;
  return false;
}

std::optional<TitleRules> parseTitleRules(std::string_view text, int& line, std::string& reason) {
  TitleRules parsed;
  line = 0;
  while (!text.empty()) {
    ++line;
    const std::size_t end = text.find('\n');
    const std::string_view content = trimmed(text.substr(0, end));
    // A newline at the very end leaves nothing behind it, so no extra line is counted.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // '#' counts only as the first character after the blanks; further on it is part of the
    // pattern.
    if (content.empty() || content.front() == '#') continue;
    TitleRule rule;
    rule.line = line;
    if (!parseRule(content, rule, reason)) return std::nullopt;
    parsed.rules.push_back(std::move(rule));
  }
  // Back to 0, as no line is at fault. After a failure it keeps the number of the refused line,
  // comments and blank lines counted.
  line = 0;
  return parsed;
}

// One pass from left to right: the text of a group is not scanned again, so a backslash in a title
// stays plain text. With the groups {"A - B", "A", "B"}, "\2 by \1" gives "B by A".
std::string expandReplacement(std::string_view replacement, const RuleGroups& groups) {
  std::string out;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c != '\\' || i + 1 == replacement.size()) {
      out += c;
      continue;
    }
    const char next = replacement[++i];
    if (next >= '1' && next <= '9') {
      const auto n = static_cast<std::size_t>(next - '0');
      if (n < groups.size()) out += groups[n];
    } else if (next == '\\') {
      out += '\\';
    } else {
      out += c;
      out += next;
    }
  }
  return out;
}

// Gives true or false but never none, so under this search judgeTitle marks no rule as slow.
std::optional<bool> directSearch(const TitleRule& rule, const std::string& title, RuleGroups& groups) {
  try {
    return search(*rule.regex, title, groups);
  } catch (const std::exception&) {
    return false;  // a match too complex for the library (error_complexity): none
  }
}

std::optional<bool> timedSearch(const TitleRule& rule, const std::string& title, RuleGroups& groups,
                                std::chrono::milliseconds limit) {
  // What the thread owns with the caller: it may outlive the call, and the rules.
  struct Job {
    // Guards `done`, `found` and `groups`. `title` and `rule` need no lock: they are set before
    // the thread starts and only read after that.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool found = false;
    RuleGroups groups;
    std::string title;
    TitleRule rule;
  };
  auto job = std::make_shared<Job>();
  job->title = title;
  job->rule = rule;
  try {
    std::thread([job] {
      RuleGroups found;
      // Searched without the lock: wait_for must take the mutex again before it can return, so a
      // search that held it would keep the caller past the limit.
      const bool matched = directSearch(job->rule, job->title, found).value_or(false);
      const std::lock_guard<std::mutex> lock(job->mutex);
      job->found = matched;
      job->groups = std::move(found);
      job->done = true;
      job->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return directSearch(rule, title, groups);  // no thread to be had: the search as it is
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  // The predicate covers a thread that finished before the wait began, and spurious wake-ups. On a
  // timeout `groups` is left as the caller passed it.
  if (!job->ended.wait_for(lock, limit, [&job] { return job->done; })) return std::nullopt;
  groups = std::move(job->groups);
  return job->found;
}

TitleVerdict judgeTitle(const TitleRules& rules, std::string_view title, const RuleSearch& searchRule,
                        std::vector<bool>& slow, const std::function<void(const TitleRule&)>& onSlow) {
  // Entries stand for rules by index, so the caller must keep one vector per rule set. Marks from
  // earlier titles survive the resize; new entries start as false.
  slow.resize(rules.rules.size(), false);
  TitleVerdict verdict;
  verdict.title = cut(title);
  bool wished = false;
  RuleGroups groups;
  for (std::size_t i = 0; i < rules.rules.size(); ++i) {
    if (slow[i]) continue;
    const TitleRule& rule = rules.rules[i];
    const std::optional<bool> matched = searchRule(rule, verdict.title, groups);
    if (!matched) {
      slow[i] = true;
      if (onSlow) onSlow(rule);
      continue;
    }
    if (!*matched) continue;
    switch (rule.kind) {
      case TitleRule::Kind::Skip:
        // Returns at once, so a skip wins even over a keep that matched before it; later rewrites
        // do not run.
        verdict.record = false;
        verdict.skippedBy = rule.line;
        return verdict;
      case TitleRule::Kind::Keep:
        // Goes on with the loop, because a later skip may still refuse the title and later
        // rewrites still apply.
        wished = true;
        break;
      case TitleRule::Kind::Rewrite:
        // Cut again because groups can make the title grow: "\1\1" could double one of 4096 bytes.
        verdict.title = cut(expandReplacement(rule.replacement, groups));
        verdict.rewrittenBy.push_back(rule.line);
        break;
    }
  }
  // A keep rule left out for its time counts as none.
  bool keeps = false;
  // Done after the loop because a keep rule may have become slow on this very title. If it was the
  // only one, the title counts as wished and is recorded.
  for (std::size_t i = 0; i < rules.rules.size(); ++i)
    if (!slow[i] && rules.rules[i].kind == TitleRule::Kind::Keep) keeps = true;
  verdict.unwished = keeps && !wished;
  verdict.record = !verdict.unwished;
  return verdict;
}
