// Feeds arbitrary bytes to the configuration reader. Besides the sanitizers' checks it
// traps when a pair breaks what the reader promises, or when a list written by the writer
// does not read back to the same pairs. The reader's messages on malformed lines are not
// looked at, so they go nowhere: printed, they would slow every run down.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "settings/configlib.h"

namespace {

bool keepsPromises(const ConfEntry& e) {
  for (const std::string* s : {&e.var, &e.val}) {
    if (s->empty() || s->front() == ' ' || s->back() == ' ') return false;
    if (s->find_first_of(std::string("\"\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto list = parseConfig(in, nullptr);
  if (!list) __builtin_trap();  // a string stream never fails
  ConfList writable;
  for (const auto& e : list->entries) {
    if (!keepsPromises(e)) __builtin_trap();
    if (_conf_is_writable(e)) writable.entries.push_back(e);
  }
  std::ostringstream out;
  _conf_writeConfig(out, writable);
  std::istringstream back(out.str());
  const auto again = parseConfig(back, nullptr);
  if (!again || again->entries.size() != writable.entries.size()) __builtin_trap();
  for (std::size_t i = 0; i < writable.entries.size(); ++i) {
    if (again->entries[i].var != writable.entries[i].var ||
        again->entries[i].val != writable.entries[i].val)
      __builtin_trap();
  }
  return 0;
}
