// The MPEG-TS demuxer: sync, PSI sections, the audio PES and the timed-metadata PES.
#include "stream/hls/mpegts.h"

#include <algorithm>

namespace hls {

namespace {

constexpr unsigned char kSync = 0x47;
constexpr std::size_t kLongestSection = 1024;   // 3 + a section_length of at most 1021
// Nine fixed bytes, then as many optional ones as the single length byte p[8] can state.
constexpr std::size_t kLongestPesHeader = 9 + 255;

// Stream types of the PMT.
constexpr unsigned kTypeMpeg1Audio = 0x03, kTypeMpeg2Audio = 0x04, kTypeAdts = 0x0F, kTypeMetadata = 0x15;

// The offset in `bytes` from `from` on where two packets in a row start with the sync
// byte (one when the bytes end first and `final`); none when there is none yet.
std::optional<std::size_t> findSync(const std::vector<unsigned char>& bytes, std::size_t from, bool final) {
  // A lone 0x47 also occurs inside payloads, so a candidate counts only when the byte one packet
  // later is 0x47 too: sync bytes at 5 and 193 give 5, while a 0x47 at 3 with another value at 191
  // is passed over.
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] != kSync) continue;
    bool confirmed = true;
    for (std::size_t k = 1; k <= 1; ++k) {
      const std::size_t at = i + k * kTsPacket;
      if (at >= bytes.size()) {
        if (!final) return std::nullopt;  // cannot tell yet: wait for more
        break;
      }
      if (bytes[at] != kSync) {
        confirmed = false;
        break;
      }
    }
    if (confirmed) return i;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t mpegCrc(std::span<const unsigned char> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char b : bytes) {
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

PesRead readPesHeader(std::span<const unsigned char> p, PesHeader& header) {
  // Whatever part of the start code has arrived is checked first, so wrong bytes are refused at
  // once instead of being gathered until there are nine.
  for (std::size_t i = 0; i < std::min<std::size_t>(p.size(), 3); ++i)
    if (p[i] != (i < 2 ? 0 : 1)) return PesRead::Invalid;
  if (p.size() < 9) return PesRead::NeedMore;
  const std::size_t length = static_cast<std::size_t>(p[4]) << 8 | p[5];
  const unsigned id = p[3];
  header = PesHeader();
  // Streams without the optional header: padding, private 2, ECM, EMM, DSM-CC, H.222.1 E.
  if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xFF) {
    header.payloadStart = 6;
    // Without the optional header the length counts from byte 6, where the payload starts, so it
    // is the payload length as it stands.
    if (length > 0) header.payloadLength = length;
    return PesRead::Whole;
  }
  if ((p[6] & 0xC0) != 0x80) return PesRead::Invalid;
  const std::size_t headerData = p[8];
  // The length also covers the two flag bytes, the header length byte and the optional fields.
  // Refusing a smaller one here keeps the subtraction at the end from wrapping below zero.
  if (length != 0 && length < 3 + headerData) return PesRead::Invalid;
  if (p.size() < 9 + headerData) return PesRead::NeedMore;
  if ((p[7] & 0x80) && headerData >= 5) {
    // The 33 bits come in pieces of 3, 8, 7, 8 and 7, and the shifts drop the marker bits between
    // them. The bytes 21 00 05 BF 21 (hex) give (2 << 15) + (191 << 7) + 16 = 90000, one second at
    // 90 kHz.
    header.pts = (static_cast<std::uint64_t>(p[9] >> 1 & 7) << 30) | (static_cast<std::uint64_t>(p[10]) << 22) |
                 (static_cast<std::uint64_t>(p[11] >> 1) << 15) | (static_cast<std::uint64_t>(p[12]) << 7) |
                 (p[13] >> 1);
  }
  header.payloadStart = 9 + headerData;
  // With a length of 100 and 5 bytes of header data, the payload starts at 14 and holds 92 bytes.
  if (length > 0) header.payloadLength = length - 3 - headerData;
  return PesRead::Whole;
}

// Walks pending_ with the cursor `at` and erases what was read once at the end, so the packets
// given to packet() are views that hold only during that call. A tail shorter than a packet waits
// for the next bytes.
void TsDemuxer::feed(std::span<const unsigned char> bytes, SegmentVisitor& visitor) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (true) {
    if (!synced_) {
      const auto sync = findSync(pending_, at, false);
      if (!sync) {
        // Keep what may still start a packet: the last packet's worth.
        const std::size_t keep = std::min(pending_.size() - at, kTsPacket + 1);
        // A candidate whose second sync byte has not arrived lies in the last 188 bytes, so what
        // is before them can go: of 500 bytes, 311 are skipped and 189 kept.
        const std::size_t skip = pending_.size() - at - keep;
        counts_.skipped += skip;
        at += skip;
        break;
      }
      counts_.skipped += *sync - at;
      at = *sync;
      synced_ = true;
    }
    if (pending_.size() - at < kTsPacket) break;
    if (pending_[at] != kSync) {
      // The search starts again at this same byte. The loss is counted now, so finish() counts one
      // only when it meets the loss itself.
      synced_ = false;
      ++counts_.resyncs;
      continue;
    }
    packet(std::span<const unsigned char>(pending_.data() + at, kTsPacket), visitor);
    at += kTsPacket;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Reads what feed() held back, then clears what belongs to this segment alone. The PIDs and the
// codec stay, so the next segment's audio can be read before its own PMT arrives.
void TsDemuxer::finish(SegmentVisitor& visitor) {
  std::size_t at = 0;
  while (pending_.size() - at >= kTsPacket) {
    if (!synced_ || pending_[at] != kSync) {
      // No more bytes will come, so a sync byte whose partner would lie past the end is accepted
      // and the last packet can be read.
      const auto sync = findSync(pending_, at, true);
      if (!sync || pending_.size() - *sync < kTsPacket) break;
      if (synced_) ++counts_.resyncs;
      counts_.skipped += *sync - at;
      at = *sync;
      synced_ = true;
    }
    packet(std::span<const unsigned char>(pending_.data() + at, kTsPacket), visitor);
    at += kTsPacket;
  }
  counts_.skipped += pending_.size() - at;
  pending_.clear();
  synced_ = false;
  endMetadata(visitor);
  splitter_.finish(visitor);
  inAudioPes_ = false;
  audioHeader_.clear();
  audioLeft_.reset();
  audio_.continuity = metadata_.continuity = -1;
  pat_ = Section();
  pmt_ = Section();
}

// Takes the counter over even when it reports no gap, so the next packet is compared with this
// one. Callers drop a repeated packet first, since an equal counter would count as a gap here.
bool TsDemuxer::continuityGap(Pid& pid, unsigned counter, bool hasPayload, bool discontinuity) {
  if (!hasPayload) return false;  // the counter moves only with a payload
  const int last = pid.continuity;
  pid.continuity = static_cast<int>(counter);
  if (last < 0 || discontinuity) return false;
  // The counter has four bits: after 15 comes 0.
  if (static_cast<unsigned>(last + 1) % 16 == counter) return false;
  ++counts_.continuity;
  return true;
}

// Checks one packet's header and hands the payload to the reader of its PID. A PID not yet known
// is -1, which no 13-bit PID equals, so streams stay unread until the PAT and then the PMT name
// them.
void TsDemuxer::packet(std::span<const unsigned char> p, SegmentVisitor& visitor) {
  ++counts_.packets;
  if (p[1] & 0x80) return;  // transport error: the packet is damaged
  const bool start = (p[1] & 0x40) != 0;
  const int pid = (p[1] & 0x1F) << 8 | p[2];
  const unsigned scrambling = p[3] >> 6;
  const unsigned adaptation = (p[3] >> 4) & 3;
  const unsigned counter = p[3] & 0xF;
  if (adaptation == 0) return;  // reserved
  std::size_t payload = 4;
  bool discontinuity = false;
  if (adaptation & 2) {
    const std::size_t length = p[4];
    if (5 + length > kTsPacket) return;
    if (length > 0) discontinuity = (p[5] & 0x80) != 0;
    payload = 5 + length;
  }
  // An adaptation field of 183 bytes puts the payload at 188 and leaves no data. The readers below
  // rely on at least one byte: psi() reads payload[0] without a check.
  const bool hasPayload = (adaptation & 1) != 0 && payload < kTsPacket;
  const std::span<const unsigned char> data = hasPayload ? p.subspan(payload) : std::span<const unsigned char>();
  const bool ours = pid == 0 || pid == pmtPid_ || pid == audio_.pid || pid == metadata_.pid;
  if (ours && scrambling != 0) {
    ++counts_.scrambled;
    // The counter is not taken over, so the next clear packet of the audio or metadata normally
    // shows a gap, and what the scrambled one broke is dropped.
    return;
  }
  if (pid == 0) {
    if (hasPayload) psi(data, start, pat_, false);
  } else if (pid == pmtPid_) {
    if (hasPayload) psi(data, start, pmt_, true);
  } else if (pid == audio_.pid) {
    const int last = audio_.continuity;
    if (hasPayload && last >= 0 && static_cast<unsigned>(last) == counter && !discontinuity) return;  // a duplicate
    // The splitter is told before the new payload goes in, so that bytes from both sides of the
    // gap are not joined into one frame.
    if (continuityGap(audio_, counter, hasPayload, discontinuity)) splitter_.discontinuity(visitor);
    if (hasPayload) audio(data, start, visitor);
  } else if (pid == metadata_.pid) {
    const int last = metadata_.continuity;
    if (hasPayload && last >= 0 && static_cast<unsigned>(last) == counter && !discontinuity) return;
    if (continuityGap(metadata_, counter, hasPayload, discontinuity) && inTag_) {
      inTag_ = false;
      tag_.clear();
      ++counts_.droppedTags;
    }
    if (hasPayload) metadata(data, start, visitor);
  }
}

// Gathers sections, which may span packets or share one, and gives the whole ones to table().
// Bytes before the first start are ignored, since their place in a section is unknown.
void TsDemuxer::psi(std::span<const unsigned char> payload, bool start, Section& section, bool pmt) {
  if (start) {
    // This byte counts the bytes that still belong to the previous section: with 0 the new one
    // begins at payload[1], with 20 at payload[21].
    const std::size_t pointer = payload[0];
    if (1 + pointer > payload.size()) {
      ++counts_.badSections;
      section = Section();
      return;
    }
    if (section.started) section.bytes.insert(section.bytes.end(), payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(pointer));
    // What the previous section's end completed is read first.
    if (section.started && section.bytes.size() >= 3) {
      const std::size_t length = 3 + ((section.bytes[1] & 0x0F) << 8 | section.bytes[2]);
      if (section.bytes.size() >= length) table(std::span<const unsigned char>(section.bytes.data(), length), pmt);
    }
    section.bytes.assign(payload.begin() + 1 + static_cast<std::ptrdiff_t>(pointer), payload.end());
    section.started = true;
  } else if (section.started) {
    section.bytes.insert(section.bytes.end(), payload.begin(), payload.end());
  } else {
    return;
  }
  // Every section that is whole now, one after the other; 0xFF bytes stuff the rest.
  while (section.bytes.size() >= 3) {
    if (section.bytes[0] == 0xFF) {
      section = Section();
      return;
    }
    const std::size_t length = 3 + ((section.bytes[1] & 0x0F) << 8 | section.bytes[2]);
    if (length > kLongestSection) {
      ++counts_.badSections;
      section = Section();
      return;
    }
    if (section.bytes.size() < length) {
      if (section.bytes.size() > kLongestSection) section = Section();
      return;
    }
    table(std::span<const unsigned char>(section.bytes.data(), length), pmt);
    section.bytes.erase(section.bytes.begin(), section.bytes.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

// The PAT sets pmtPid_, and the PMT sets the PIDs that packet() compares with. Tables repeat
// through a stream, so one that names the same PIDs must leave the PES being gathered alone.
void TsDemuxer::table(std::span<const unsigned char> s, bool pmt) {
  // table_id, the syntax indicator, a length that holds the fixed fields and the CRC.
  if (s.size() < 12 || (s[1] & 0x80) == 0 || mpegCrc(s) != 0) {
    ++counts_.badSections;
    return;
  }
  if (!(s[5] & 1)) return;  // not yet in force
  const std::size_t end = s.size() - 4;
  if (!pmt) {
    if (s[0] != 0x00) return;
    for (std::size_t i = 8; i + 4 <= end; i += 4) {
      const unsigned program = static_cast<unsigned>(s[i]) << 8 | s[i + 1];
      const int pid = (s[i + 2] & 0x1F) << 8 | s[i + 3];
      if (program == 0) continue;  // the network PID
      // A half-gathered section of the old PID must not be continued with bytes of the new one.
      if (pid != pmtPid_) pmt_ = Section();
      pmtPid_ = pid;
      return;
    }
    return;
  }
  if (s[0] != 0x02) return;
  const std::size_t programInfo = static_cast<std::size_t>(s[10] & 0x0F) << 8 | s[11];
  int audioPid = -1, metadataPid = -1;
  std::optional<AudioCodec> codec;
  unsigned unsupported = 0;
  // The descriptors of the program and of each stream are stepped over by their lengths. Without
  // any, a single stream takes bytes 12 to 16 of a 21-byte section, whose end is 17.
  for (std::size_t i = 12 + programInfo; i + 5 <= end;) {
    const unsigned type = s[i];
    const int pid = (s[i + 1] & 0x1F) << 8 | s[i + 2];
    const std::size_t info = static_cast<std::size_t>(s[i + 3] & 0x0F) << 8 | s[i + 4];
    if (audioPid < 0 && (type == kTypeAdts || type == kTypeMpeg1Audio || type == kTypeMpeg2Audio)) {
      audioPid = pid;
      codec = type == kTypeAdts ? AudioCodec::Aac : AudioCodec::Mpeg;
    } else if (metadataPid < 0 && type == kTypeMetadata) {
      metadataPid = pid;
    } else if (unsupported == 0 && type != kTypeMetadata) {
      unsupported = type;
    }
    i += 5 + info;
  }
  // Also true when a new PMT has no audio: the PID becomes -1 and audio packets are no longer
  // read.
  if (audioPid != audio_.pid) {
    // Another audio stream: what was gathered of the old one is not its audio.
    splitter_ = FrameSplitter(codec);
    inAudioPes_ = false;
    audioHeader_.clear();
    audio_ = Pid{audioPid, -1};
  }
  if (metadataPid != metadata_.pid) {
    tag_.clear();
    inTag_ = false;
    metadata_ = Pid{metadataPid, -1};
  }
  codec_ = codec;
  unsupported_ = codec ? 0 : unsupported;
}

// Either a header is being gathered (audioHeader_ not empty), a PES is being read (inAudioPes_),
// or data is ignored until a start. A header split over packets is read again from its beginning
// with each piece.
void TsDemuxer::audio(std::span<const unsigned char> data, bool start, SegmentVisitor& visitor) {
  if (start) {
    // A PES that ended before its length was reached lost bytes.
    if (inAudioPes_ && audioLeft_ && *audioLeft_ > 0) splitter_.discontinuity(visitor);
    audioHeader_.assign(data.begin(), data.end());
    inAudioPes_ = false;
    audioLeft_.reset();
  } else if (!audioHeader_.empty()) {
    audioHeader_.insert(audioHeader_.end(), data.begin(), data.end());
  } else if (inAudioPes_) {
    feedAudio(data, visitor);
    return;
  } else {
    return;  // no PES begun: not ours to read
  }
  PesHeader header;
  switch (readPesHeader(audioHeader_, header)) {
    case PesRead::NeedMore:
      if (audioHeader_.size() > kLongestPesHeader) {
        ++counts_.badPes;
        audioHeader_.clear();
      }
      return;
    case PesRead::Invalid:
      ++counts_.badPes;
      audioHeader_.clear();
      return;
    case PesRead::Whole:
      break;
  }
  // Marked before the payload is fed, so the splitter has the timestamp when the bytes it belongs
  // to arrive.
  if (header.pts) splitter_.markTimestamp(*header.pts);
  inAudioPes_ = true;
  audioLeft_ = header.payloadLength;
  std::vector<unsigned char> gathered;
  // Emptying audioHeader_ is what sends the next packets straight to feedAudio().
  gathered.swap(audioHeader_);
  feedAudio(std::span<const unsigned char>(gathered.data() + header.payloadStart, gathered.size() - header.payloadStart),
            visitor);
}

// With 100 bytes left and 150 given, 100 go to the splitter, 50 count as overrun and 0 are left,
// so later packets of this PES are overrun entirely. Without a length, all bytes are fed.
void TsDemuxer::feedAudio(std::span<const unsigned char> data, SegmentVisitor& visitor) {
  std::size_t take = data.size();
  if (audioLeft_) take = std::min(take, *audioLeft_);
  splitter_.feed(data.first(take), visitor);
  if (audioLeft_) *audioLeft_ -= take;
  if (take < data.size()) {
    // Bytes past the PES's length: a length that lied short, or bytes that are no
    // audio. Either way what they would have completed is not whole.
    counts_.overrun += data.size() - take;
    splitter_.discontinuity(visitor);
  }
}

void TsDemuxer::metadata(std::span<const unsigned char> data, bool start, SegmentVisitor& visitor) {
  if (start) {
    // A PES without a length shows its end only by the next start or the end of the segment. This
    // does nothing when the earlier PES was already given or dropped.
    endMetadata(visitor);
    inTag_ = true;
  } else if (!inTag_) {
    return;
  }
  // Checked before the insert, so tag_ does not grow past the limit.
  if (tag_.size() + data.size() > kMaxMetadataPes) {
    ++counts_.droppedTags;
    tag_.clear();
    inTag_ = false;
    return;
  }
  tag_.insert(tag_.end(), data.begin(), data.end());
  // Given as soon as its length says it is whole.
  PesHeader header;
  if (readPesHeader(tag_, header) == PesRead::Whole && header.payloadLength &&
      tag_.size() >= header.payloadStart + *header.payloadLength)
    endMetadata(visitor);
}

void TsDemuxer::endMetadata(SegmentVisitor& visitor) {
  if (!inTag_) return;
  inTag_ = false;
  // The tag given to the visitor is a view into this local buffer, so it must be copied to outlive
  // onTimedTag().
  std::vector<unsigned char> pes;
  pes.swap(tag_);
  PesHeader header;
  if (readPesHeader(pes, header) != PesRead::Whole || header.payloadStart > pes.size()) {
    ++counts_.droppedTags;
    return;
  }
  std::size_t length = pes.size() - header.payloadStart;
  // A PES cut short is given with what arrived. An empty payload is neither given nor counted as
  // dropped.
  if (header.payloadLength) length = std::min(length, *header.payloadLength);
  if (length == 0) return;
  visitor.onTimedTag(TimedTag{std::span<const unsigned char>(pes.data() + header.payloadStart, length), header.pts});
}

}  // namespace hls
