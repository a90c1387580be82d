// The ID3v2 reader of timed metadata.
#include "stream/hls/id3reader.h"

#include "stream/hls/m3u8.h"
#include "support/tool.h"
#include "support/utf8.h"

namespace hls {

namespace {

using Bytes = std::span<const unsigned char>;

std::uint32_t syncsafe(Bytes b) {
  return static_cast<std::uint32_t>(b[0] & 0x7F) << 21 | static_cast<std::uint32_t>(b[1] & 0x7F) << 14 |
         static_cast<std::uint32_t>(b[2] & 0x7F) << 7 | (b[3] & 0x7F);
}

std::uint32_t bigEndian(Bytes b, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[i];
  return v;
}

// Undoes unsynchronisation: every FF 00 becomes FF.
std::vector<unsigned char> resynchronised(Bytes b) {
  std::vector<unsigned char> out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    out.push_back(b[i]);
    if (b[i] == 0xFF && i + 1 < b.size() && b[i + 1] == 0x00) ++i;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of a text in `encoding` up to its terminator (one NUL, or two aligned NULs
// for UTF-16), and the length with the terminator (both the whole when there is none).
std::pair<std::size_t, std::size_t> textSpan(Bytes b, unsigned encoding) {
  if (encoding == 1 || encoding == 2) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
      if (b[i] == 0 && b[i + 1] == 0) return {i, i + 2};
    return {b.size(), b.size()};
  }
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] == 0) return {i, i + 1};
  return {b.size(), b.size()};
}

// A text of `encoding` (without its terminator) in UTF-8.
std::string decodeText(Bytes b, unsigned encoding) {
  std::string out;
  if (encoding == 0) {
    for (const unsigned char c : b) appendUtf8(out, c);
    return out;
  }
  if (encoding == 3) return std::string(b.begin(), b.end());
  bool little = false;
  std::size_t i = 0;
  if (encoding == 1 && b.size() >= 2) {
    if (b[0] == 0xFF && b[1] == 0xFE) {
      little = true;
      i = 2;
    } else if (b[0] == 0xFE && b[1] == 0xFF) {
      i = 2;
    }
  }
  const auto unit = [&](std::size_t at) -> char32_t {
    return little ? static_cast<char32_t>(b[at] | b[at + 1] << 8) : static_cast<char32_t>(b[at] << 8 | b[at + 1]);
  };
  for (; i + 1 < b.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 < b.size()) {
        const char32_t low = unit(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
        }
      }
      continue;  // a lone high surrogate is dropped
    }
    if (c >= 0xDC00 && c <= 0xDFFF) continue;
    appendUtf8(out, c);
  }
  return out;
}

// The first text of a text frame's body (encoding byte, then the text).
std::optional<std::string> textFrame(Bytes body) {
  if (body.empty() || body[0] > 3) return std::nullopt;
  const unsigned encoding = body[0];
  const Bytes text = body.subspan(1);
  return decodeText(text.first(textSpan(text, encoding).first), encoding);
}

void readFrame(std::string_view id, Bytes body, Id3Tag& tag) {
  if (id == "TIT2" || id == "TT2") {
    if (!tag.title) tag.title = textFrame(body);
  } else if (id == "TPE1" || id == "TP1") {
    if (!tag.artist) tag.artist = textFrame(body);
  } else if (id == "TXXX" || id == "TXX") {
    if (body.empty() || body[0] > 3) return;
    const unsigned encoding = body[0];
    const Bytes rest = body.subspan(1);
    const auto [length, whole] = textSpan(rest, encoding);
    const Bytes value = rest.subspan(whole);
    tag.userTexts.emplace_back(decodeText(rest.first(length), encoding),
                               decodeText(value.first(textSpan(value, encoding).first), encoding));
  } else if (id == "PRIV") {
    const auto [length, whole] = textSpan(body, 0);
    std::string owner(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    const Bytes data = body.subspan(whole);
    if (owner == kTransportTimestampOwner && data.size() == 8) {
      std::uint64_t t = 0;
      for (const unsigned char c : data) t = t << 8 | c;
      tag.transportTimestamp = t & ((std::uint64_t{1} << 33) - 1);
    }
    tag.privates.emplace_back(std::move(owner), std::vector<unsigned char>(data.begin(), data.end()));
  }
}

}  // namespace

std::size_t id3TagSize(Bytes b) {
  if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
  if (b[3] < 2 || b[3] > 4 || b[4] == 0xFF) return 0;
  for (std::size_t i = 6; i < 10; ++i)
    if (b[i] & 0x80) return 0;
  const bool footer = b[3] == 4 && (b[5] & 0x10);
  return 10 + syncsafe(b.subspan(6, 4)) + (footer ? 10 : 0);
}

std::optional<Id3Tag> readId3(Bytes bytes, std::string& error) {
  const std::size_t size = id3TagSize(bytes);
  if (size == 0) {
    error = "no ID3v2 tag";
    return std::nullopt;
  }
  if (size > kMaxId3Tag) {
    error = "ID3 tag larger than 1 MiB";
    return std::nullopt;
  }
  if (size > bytes.size()) {
    error = "ID3 tag longer than its bytes";
    return std::nullopt;
  }
  const unsigned version = bytes[3];
  const unsigned flags = bytes[5];
  if (version == 2 && (flags & 0x40)) {
    error = "compressed ID3v2.2 tag";
    return std::nullopt;
  }
  Bytes body = bytes.subspan(10, syncsafe(bytes.subspan(6, 4)));
  std::vector<unsigned char> plain;
  const bool tagUnsync = (flags & 0x80) != 0;
  if (tagUnsync && version < 4) {
    plain = resynchronised(body);
    body = plain;
  }
  std::size_t at = 0;
  if (version >= 3 && (flags & 0x40)) {
    if (body.size() < 4) {
      error = "ID3 extended header cut short";
      return std::nullopt;
    }
    const std::size_t extended = version == 3 ? 4 + bigEndian(body, 4) : syncsafe(body);
    if (extended > body.size()) {
      error = "ID3 extended header longer than its tag";
      return std::nullopt;
    }
    at = extended;
  }
  Id3Tag tag;
  const std::size_t idLength = version == 2 ? 3 : 4;
  const std::size_t headerLength = version == 2 ? 6 : 10;
  while (at + headerLength <= body.size()) {
    const Bytes h = body.subspan(at, headerLength);
    if (h[0] == 0) break;  // padding
    const std::string id(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(idLength));
    std::size_t frameSize = version == 2 ? bigEndian(h.subspan(3), 3) : version == 3 ? bigEndian(h.subspan(4), 4)
                                                                                     : syncsafe(h.subspan(4));
    const unsigned format = version == 2 ? 0 : h[9];
    at += headerLength;
    if (frameSize > body.size() - at) break;  // ends past the tag: the rest is not read
    Bytes frame = body.subspan(at, frameSize);
    at += frameSize;
    std::vector<unsigned char> frameBytes;
    if (version == 4) {
      if (format & 0x0C) continue;  // compressed or encrypted
      std::size_t skip = 0;
      if (format & 0x40) skip += 1;  // group identifier
      if (format & 0x01) skip += 4;  // data length indicator
      if (skip > frame.size()) continue;
      frame = frame.subspan(skip);
      if ((format & 0x02) || tagUnsync) {
        frameBytes = resynchronised(frame);
        frame = frameBytes;
      }
    } else if (version == 3) {
      if (format & 0xC0) continue;  // compressed or encrypted
      if (format & 0x20) {
        if (frame.empty()) continue;
        frame = frame.subspan(1);
      }
    }
    readFrame(id, frame, tag);
  }
  return tag;
}

std::string id3Title(const Id3Tag& tag) {
  if ((tag.title && !trim(*tag.title).empty()) || (tag.artist && !trim(*tag.artist).empty()))
    return joinTitle(tag.artist.value_or(""), tag.title.value_or(""));
  std::string title, artist;
  for (const auto& [description, value] : tag.userTexts) {
    if (title.empty() && (equalsIgnoreCase(description, "title") || equalsIgnoreCase(description, "StreamTitle")))
      title = value;
    if (artist.empty() && equalsIgnoreCase(description, "artist")) artist = value;
  }
  if (!trim(title).empty()) return joinTitle(artist, title);
  for (const auto& [owner, data] : tag.privates) {
    std::string lower;
    for (const char c : owner) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower.find("title") == std::string::npos) continue;
    std::string text(data.begin(), data.end());
    text = text.substr(0, text.find('\0'));
    if (isValidUtf8(text) && !trim(text).empty()) return std::string(trim(text));
  }
  return {};
}

}  // namespace hls
