// tunro-audio-check: tells how much of the test station's audio a set of recordings
// holds, for the benchmark. Each file is split into stretches of the station's audio
// (tools/station_audio.h); the bytes in none of them are "other" (a 128-byte ID3v1 tag
// at the end of a file does not count as other).
//
//   tunro-audio-check FILE...
//
// prints one line over all the files:
//   files F stretches S audio B other U first A end E missing M exact X
// where [A, E) spans the stream offsets found, M is how many bytes of that span no file
// holds, and X is 1 when no file has other bytes. Exit status 0 when X is 1, 1 otherwise,
// 2 when a file cannot be read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tools/station_audio.h"

int main(int argc, char** argv) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  std::uint64_t audio = 0, other = 0, stretches = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tunro-audio-check: cannot read %s\n", argv[i]);
      return 2;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() >= 128 && bytes.compare(bytes.size() - 128, 3, "TAG") == 0) bytes.resize(bytes.size() - 128);
    std::uint64_t found = 0;
    for (const AudioStretch& s : splitStationAudio(bytes)) {
      spans.emplace_back(s.offset, s.offset + s.length);
      found += s.length;
      ++stretches;
    }
    audio += found;
    other += bytes.size() - found;
  }
  std::sort(spans.begin(), spans.end());
  std::uint64_t covered = 0, reach = 0;
  for (const auto& [begin, end] : spans) {
    const std::uint64_t from = std::max(begin, reach);
    if (end > from) covered += end - from;
    reach = std::max(reach, end);
  }
  const std::uint64_t first = spans.empty() ? 0 : spans.front().first;
  const std::uint64_t missing = spans.empty() ? 0 : reach - first - covered;
  std::printf("files %d stretches %llu audio %llu other %llu first %llu end %llu missing %llu exact %d\n", argc - 1,
              static_cast<unsigned long long>(stretches), static_cast<unsigned long long>(audio),
              static_cast<unsigned long long>(other), static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(reach), static_cast<unsigned long long>(missing), other == 0 ? 1 : 0);
  return other == 0 ? 0 : 1;
}
