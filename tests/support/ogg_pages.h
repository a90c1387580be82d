// Ogg pages built by hand for the tests: a page of any fields with its CRC, the segment
// table of a packet, and the body of a comment header.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "stream/ogg.h"

namespace testsupport {

// The segment table of one whole packet of `size` bytes: 255 for each full 255 bytes,
// then the rest (0 when the size is a multiple of 255).
inline std::vector<unsigned char> lacing(std::size_t size) {
  std::vector<unsigned char> table(size / 255, 255);
  table.push_back(static_cast<unsigned char>(size % 255));
  return table;
}

// A page with these fields (`flags`: 1 continued, 2 beginning, 4 end), the segment table
// `table` and the body `body`, and its CRC.
inline std::string oggPage(unsigned flags, std::uint64_t granule, std::uint32_t serial, std::uint32_t sequence,
                           const std::vector<unsigned char>& table, const std::string& body) {
  std::string page = "OggS";
  page += '\0';
  page += static_cast<char>(flags);
  for (int i = 0; i < 8; ++i) page += static_cast<char>(granule >> (8 * i));
  for (int i = 0; i < 4; ++i) page += static_cast<char>(serial >> (8 * i));
  for (int i = 0; i < 4; ++i) page += static_cast<char>(sequence >> (8 * i));
  page.append(4, '\0');
  page += static_cast<char>(table.size());
  page.append(table.begin(), table.end());
  page += body;
  const std::uint32_t crc =
      oggCrc(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(page.data()), page.size()));
  for (int i = 0; i < 4; ++i) page[static_cast<std::size_t>(22 + i)] = static_cast<char>(crc >> (8 * i));
  return page;
}

// The body of a comment header after its packet type: the vendor string and the fields,
// each with its 32-bit length.
inline std::string vorbisComment(const std::string& vendor, std::initializer_list<std::string> fields) {
  const auto le32 = [](std::size_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
    return out;
  };
  std::string out = le32(vendor.size()) + vendor + le32(fields.size());
  for (const std::string& f : fields) out += le32(f.size()) + f;
  return out;
}

}  // namespace testsupport

namespace testsupport {

// A logical stream made by hand: an Opus-like identification page (beginning of
// stream), a comment page with the fields given (granule 0), then `audioPages` pages of
// 1000 bytes of audio (`fill`) each, the last one flagged end of stream. pages[i] is the
// i-th page; stream() all of them.
struct OggLink {
  std::vector<std::string> pages;
  std::string stream() const {
    std::string out;
    for (const auto& p : pages) out += p;
    return out;
  }
  // The header pages (identification and comment).
  std::string headers() const { return pages[0] + pages[1]; }
};

inline OggLink oggLink(std::uint32_t serial, std::initializer_list<std::string> fields, std::size_t audioPages,
                       char fill = 'a') {
  OggLink link;
  const std::string id = std::string("OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0", 19);
  link.pages.push_back(oggPage(2, 0, serial, 0, lacing(id.size()), id));
  const std::string comment = "OpusTags" + vorbisComment("tests", fields);
  link.pages.push_back(oggPage(0, 0, serial, 1, lacing(comment.size()), comment));
  for (std::size_t i = 0; i < audioPages; ++i) {
    const bool last = i + 1 == audioPages;
    link.pages.push_back(oggPage(last ? 4 : 0, 960 * (i + 1), serial, static_cast<std::uint32_t>(i + 2),
                                 {250, 250, 250, 250}, std::string(1000, static_cast<char>(fill + i % 20))));
  }
  return link;
}

}  // namespace testsupport
