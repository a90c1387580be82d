// The box reader, the init segment and the media segments of fragmented MP4 audio.
#include "stream/hls/fmp4.h"

#include <algorithm>

namespace hls {

namespace {

using Bytes = std::span<const unsigned char>;

std::uint64_t be(Bytes b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// A cursor over a box's body that never reads past it.
class Cursor {
 public:
  explicit Cursor(Bytes b) : b_(b) {}
  bool has(std::size_t n) const { return b_.size() - at_ >= n; }
  std::uint64_t take(std::size_t n) {
    const std::uint64_t v = be(b_, at_, n);
    at_ += n;
    return v;
  }
  bool skip(std::size_t n) {
    if (!has(n)) return false;
    at_ += n;
    return true;
  }
  std::size_t at() const { return at_; }
  Bytes rest() const { return b_.subspan(at_); }

 private:
  Bytes b_;
  std::size_t at_ = 0;
};

// Where a box's header says it ends: its total size from its header (0: the rest of
// `b`), or none when too few bytes tell. `header` gets 8 or 16.
std::optional<std::uint64_t> boxSize(Bytes b, std::size_t& header) {
  if (b.size() < 8) return std::nullopt;
  std::uint64_t size = be(b, 0, 4);
  header = 8;
  if (size == 1) {
    if (b.size() < 16) return std::nullopt;
    size = be(b, 8, 8);
    header = 16;
  }
  return size;
}

std::string typeName(std::uint32_t type) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(type >> shift & 0xFF);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

// The length of an MPEG-4 descriptor (1 to 4 bytes of 7 bits); none when cut short.
std::optional<std::size_t> descriptorLength(Cursor& c) {
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (!c.has(1)) return std::nullopt;
    const auto byte = static_cast<unsigned>(c.take(1));
    length = length << 7 | (byte & 0x7F);
    if (!(byte & 0x80)) return length;
  }
  return length;
}

// The decoder specific info of an esds body (after its version and flags), and the
// object type indication of its decoder config.
bool readEsds(Bytes body, std::vector<unsigned char>& config, unsigned& objectType, std::string& error) {
  Cursor c(body);
  error = "malformed esds box";
  if (!c.skip(4) || !c.has(1) || c.take(1) != 0x03) return false;
  const auto esLength = descriptorLength(c);
  if (!esLength || !c.has(3)) return false;
  c.skip(2);  // ES_ID
  const auto flags = static_cast<unsigned>(c.take(1));
  if ((flags & 0x80) && !c.skip(2)) return false;
  if (flags & 0x40) {
    if (!c.has(1)) return false;
    if (!c.skip(static_cast<std::size_t>(c.take(1)))) return false;
  }
  if ((flags & 0x20) && !c.skip(2)) return false;
  if (!c.has(1) || c.take(1) != 0x04) return false;
  const auto decoderLength = descriptorLength(c);
  if (!decoderLength || !c.has(13)) return false;
  objectType = static_cast<unsigned>(c.take(1));
  c.skip(12);
  if (!c.has(1) || c.take(1) != 0x05) {
    error = "esds without an AAC configuration";
    return false;
  }
  const auto infoLength = descriptorLength(c);
  if (!infoLength || !c.has(*infoLength)) return false;
  const Bytes info = c.rest().first(*infoLength);
  config.assign(info.begin(), info.end());
  error.clear();
  return true;
}

std::uint64_t to90k(std::uint64_t time, std::uint32_t timescale) {
  if (timescale == 0) return 0;
  const std::uint64_t whole = (time / timescale) % kTimestampModulo;
  return (whole * kTicksPerSecond + (time % timescale) * kTicksPerSecond / timescale) & (kTimestampModulo - 1);
}

}  // namespace

std::optional<Box> BoxReader::next() {
  if (!error_.empty() || at_ >= bytes_.size()) return std::nullopt;
  const Bytes rest = bytes_.subspan(at_);
  std::size_t header = 0;
  const auto size = boxSize(rest, header);
  if (!size) {
    error_ = "box header cut short";
    return std::nullopt;
  }
  std::uint64_t whole = *size == 0 ? rest.size() : *size;
  if (whole < header) {
    error_ = "box " + typeName(static_cast<std::uint32_t>(be(rest, 4, 4))) + " smaller than its header";
    return std::nullopt;
  }
  if (whole > rest.size()) {
    error_ = "box " + typeName(static_cast<std::uint32_t>(be(rest, 4, 4))) + " runs past the end";
    return std::nullopt;
  }
  Box box;
  box.type = static_cast<std::uint32_t>(be(rest, 4, 4));
  box.offset = at_;
  box.headerSize = header;
  box.body = rest.subspan(header, static_cast<std::size_t>(whole) - header);
  at_ += static_cast<std::size_t>(whole);
  return box;
}

std::optional<Box> findBox(Bytes bytes, std::uint32_t type) {
  BoxReader reader(bytes);
  while (const auto box = reader.next())
    if (box->type == type) return box;
  return std::nullopt;
}

std::optional<InitSegment> readInitSegment(Bytes bytes, std::string& error) {
  if (bytes.size() > kMaxFragmentBox) {
    error = "init segment larger than 16 MiB";
    return std::nullopt;
  }
  const auto moov = findBox(bytes, boxType("moov"));
  if (!moov) {
    error = "init segment without a moov box";
    return std::nullopt;
  }
  InitSegment init;
  std::string reason = "no audio track in the init segment";
  bool found = false;
  BoxReader tracks(moov->body);
  while (const auto trak = tracks.next()) {
    if (trak->type != boxType("trak")) continue;
    const auto mdia = findBox(trak->body, boxType("mdia"));
    const auto tkhd = findBox(trak->body, boxType("tkhd"));
    if (!mdia || !tkhd) continue;
    const auto hdlr = findBox(mdia->body, boxType("hdlr"));
    if (!hdlr || hdlr->body.size() < 12 || be(hdlr->body, 8, 4) != boxType("soun")) continue;
    const auto mdhd = findBox(mdia->body, boxType("mdhd"));
    if (!mdhd || mdhd->body.empty()) continue;
    const bool long1 = mdhd->body[0] == 1;
    if (mdhd->body.size() < (long1 ? 24u : 16u)) continue;
    init.timescale = static_cast<std::uint32_t>(be(mdhd->body, long1 ? 20 : 12, 4));
    if (tkhd->body.empty()) continue;
    const bool tlong = tkhd->body[0] == 1;
    if (tkhd->body.size() < (tlong ? 24u : 16u)) continue;
    init.trackId = static_cast<std::uint32_t>(be(tkhd->body, tlong ? 20 : 12, 4));
    const auto minf = findBox(mdia->body, boxType("minf"));
    const auto stbl = minf ? findBox(minf->body, boxType("stbl")) : std::nullopt;
    const auto stsd = stbl ? findBox(stbl->body, boxType("stsd")) : std::nullopt;
    if (!stsd || stsd->body.size() < 8) {
      reason = "audio track without a sample description";
      continue;
    }
    BoxReader entries(stsd->body.subspan(8));
    const auto entry = entries.next();
    if (!entry) {
      reason = "audio track without a sample entry";
      continue;
    }
    if (entry->type == boxType("enca")) {
      error = "SAMPLE-AES or CENC encryption is not supported";
      return std::nullopt;
    }
    if (entry->type != boxType("mp4a")) {
      error = "audio codec " + typeName(entry->type) + " is not supported in fMP4 segments (only AAC)";
      return std::nullopt;
    }
    // The audio sample entry's fields (28 bytes, more for QuickTime's sound versions 1
    // and 2), then its boxes.
    if (entry->body.size() < 28) {
      reason = "mp4a sample entry cut short";
      continue;
    }
    const auto soundVersion = be(entry->body, 8, 2);
    const std::size_t fields = 28 + (soundVersion == 1 ? 16 : soundVersion == 2 ? 36 : 0);
    if (entry->body.size() < fields) {
      reason = "mp4a sample entry cut short";
      continue;
    }
    const auto esds = findBox(entry->body.subspan(fields), boxType("esds"));
    if (!esds) {
      reason = "mp4a sample entry without an esds box";
      continue;
    }
    std::vector<unsigned char> config;
    unsigned objectType = 0;
    if (!readEsds(esds->body, config, objectType, reason)) continue;
    if (objectType != 0x40 && objectType != 0x66 && objectType != 0x67 && objectType != 0x68) {
      error = "fMP4 audio of object type " + std::to_string(objectType) + " is not supported (only AAC)";
      return std::nullopt;
    }
    const auto aac = readAudioSpecificConfig(config, reason);
    if (!aac) continue;
    init.config = *aac;
    found = true;
    break;
  }
  if (!found || init.timescale == 0) {
    error = found ? "audio track with a timescale of 0" : reason;
    return std::nullopt;
  }
  if (const auto mvex = findBox(moov->body, boxType("mvex"))) {
    BoxReader extends(mvex->body);
    while (const auto trex = extends.next()) {
      if (trex->type != boxType("trex") || trex->body.size() < 24) continue;
      if (be(trex->body, 4, 4) != init.trackId) continue;
      init.defaultDuration = static_cast<std::uint32_t>(be(trex->body, 12, 4));
      init.defaultSize = static_cast<std::uint32_t>(be(trex->body, 16, 4));
    }
  }
  return init;
}

bool Fmp4Reader::feed(Bytes bytes, SegmentVisitor& visitor) {
  if (!error_.empty()) return false;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (error_.empty()) {
    const Bytes rest(buffer_.data() + at, buffer_.size() - at);
    std::size_t header = 0;
    const auto size = boxSize(rest, header);
    if (!size) break;
    if (*size == 0) break;  // to the end of the segment: read at finish
    if (*size < header) {
      error_ = "box smaller than its header";
      break;
    }
    if (*size > kMaxFragmentBox) {
      error_ = "box " + typeName(static_cast<std::uint32_t>(be(rest, 4, 4))) + " larger than 16 MiB";
      break;
    }
    if (rest.size() < *size) break;
    Box b;
    b.type = static_cast<std::uint32_t>(be(rest, 4, 4));
    b.offset = 0;
    b.headerSize = header;
    b.body = rest.subspan(header, static_cast<std::size_t>(*size) - header);
    if (!box(b, static_cast<std::size_t>(consumed_ + at), visitor)) break;
    at += static_cast<std::size_t>(*size);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  consumed_ += at;
  return error_.empty();
}

void Fmp4Reader::finish() {
  buffer_.clear();
  consumed_ = 0;
  moofOffset_ = 0;
  samples_.clear();
  error_.clear();
}

bool Fmp4Reader::box(const Box& b, std::size_t streamOffset, SegmentVisitor& visitor) {
  if (b.type == boxType("moof")) {
    moofOffset_ = streamOffset;
    samples_.clear();
    return moof(b.body, b.headerSize);
  }
  if (b.type == boxType("mdat")) {
    const Bytes whole(b.body.data() - b.headerSize, b.body.size() + b.headerSize);
    return mdat(whole, streamOffset - moofOffset_, visitor);
  }
  return true;
}

bool Fmp4Reader::moof(Bytes body, std::size_t headerSize) {
  (void)headerSize;
  BoxReader trafs(body);
  while (const auto traf = trafs.next()) {
    if (traf->type != boxType("traf")) continue;
    const auto tfhd = findBox(traf->body, boxType("tfhd"));
    if (!tfhd || tfhd->body.size() < 8) continue;
    Cursor h(tfhd->body);
    const auto flags = static_cast<std::uint32_t>(h.take(4)) & 0xFFFFFF;
    const auto track = static_cast<std::uint32_t>(h.take(4));
    if (init_.trackId != 0 && track != init_.trackId) continue;
    std::optional<std::uint64_t> base;
    std::uint32_t duration = init_.defaultDuration, size = init_.defaultSize;
    if (flags & 0x01) {
      if (!h.has(8)) return (error_ = "tfhd cut short", false);
      base = h.take(8);
    }
    if ((flags & 0x02) && !h.skip(4)) return (error_ = "tfhd cut short", false);
    if (flags & 0x08) {
      if (!h.has(4)) return (error_ = "tfhd cut short", false);
      duration = static_cast<std::uint32_t>(h.take(4));
    }
    if (flags & 0x10) {
      if (!h.has(4)) return (error_ = "tfhd cut short", false);
      size = static_cast<std::uint32_t>(h.take(4));
    }
    std::uint64_t time = 0;
    if (const auto tfdt = findBox(traf->body, boxType("tfdt")); tfdt && tfdt->body.size() >= 8) {
      time = tfdt->body[0] == 1 && tfdt->body.size() >= 12 ? be(tfdt->body, 4, 8) : be(tfdt->body, 4, 4);
    }
    if (duration == 0 && init_.config.rate != 0)
      duration = static_cast<std::uint32_t>(1024ull * init_.timescale / init_.config.rate);
    // Offsets from the moof's start: the base's, or the moof itself.
    std::uint64_t runStart = base ? *base - std::min(*base, moofOffset_) : 0;
    bool known = base.has_value() || (flags & 0x20000);
    BoxReader runs(traf->body);
    while (const auto trun = runs.next()) {
      if (trun->type != boxType("trun")) continue;
      Cursor r(trun->body);
      if (!r.has(8)) return (error_ = "trun cut short", false);
      const auto rflags = static_cast<std::uint32_t>(r.take(4)) & 0xFFFFFF;
      const std::uint64_t count = r.take(4);
      std::uint64_t offset = runStart;
      if (rflags & 0x01) {
        if (!r.has(4)) return (error_ = "trun cut short", false);
        const auto dataOffset = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.take(4)));
        if (dataOffset < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(dataOffset)) > runStart)
          return (error_ = "trun data offset before its moof", false);
        offset = runStart + static_cast<std::uint64_t>(static_cast<std::int64_t>(dataOffset));
        known = true;
      }
      if ((rflags & 0x04) && !r.skip(4)) return (error_ = "trun cut short", false);
      const std::size_t each = 4u * (((rflags & 0x100) != 0) + ((rflags & 0x200) != 0) + ((rflags & 0x400) != 0) +
                                     ((rflags & 0x800) != 0));
      if (each > 0 && count > r.rest().size() / each) return (error_ = "trun holds fewer samples than it says", false);
      if (each == 0 && count > 65536) return (error_ = "trun with too many samples", false);
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t d = duration, s = size;
        if (rflags & 0x100) d = static_cast<std::uint32_t>(r.take(4));
        if (rflags & 0x200) s = static_cast<std::uint32_t>(r.take(4));
        if (rflags & 0x400) r.take(4);
        if (rflags & 0x800) r.take(4);
        // A run without an offset of its own, first in a traf without a base, starts in
        // the mdat after the moof: marked here with the largest offset, placed there.
        samples_.push_back(Sample{known ? offset : ~std::uint64_t{0}, s, time});
        if (known) offset += s;
        time += d;
      }
      runStart = offset;
    }
  }
  return true;
}

bool Fmp4Reader::mdat(Bytes whole, std::uint64_t offsetFromMoof, SegmentVisitor& visitor) {
  const std::uint64_t bodyStart = offsetFromMoof + (whole.size() >= 16 && be(whole, 0, 4) == 1 ? 16 : 8);
  const std::uint64_t end = offsetFromMoof + whole.size();
  // Samples placed by the mdat: one after the other from its body's start.
  std::uint64_t next = bodyStart;
  for (Sample& s : samples_) {
    if (s.offset == ~std::uint64_t{0}) {
      s.offset = next;
      next += s.size;
    }
  }
  std::size_t given = 0;
  for (const Sample& s : samples_) {
    if (s.offset < bodyStart || s.offset + s.size > end) break;  // in another mdat
    const auto header = adtsHeader(init_.config, s.size);
    if (!header) {
      error_ = "AAC sample of " + std::to_string(s.size) + " bytes, too long for ADTS";
      return false;
    }
    frame_.assign(header->begin(), header->end());
    const Bytes payload = whole.subspan(static_cast<std::size_t>(s.offset - offsetFromMoof), s.size);
    frame_.insert(frame_.end(), payload.begin(), payload.end());
    const FrameHeader fh{AudioCodec::Aac, frame_.size(), 1024, init_.config.rate};
    visitor.onAudioFrame(AudioFrame{frame_, fh, to90k(s.time, init_.timescale)});
    ++given;
  }
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(given));
  return true;
}

}  // namespace hls
