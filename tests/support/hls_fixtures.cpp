// HLS segments built by hand for the tests.
#include "tests/support/hls_fixtures.h"

#include "stream/hls/mpegts.h"

namespace testsupport {

namespace {

// Each byte carries seven bits with its top bit clear, most significant first, so 300 gives 00 00
// 02 2C. Bits above the 28th are dropped.
std::string syncsafe(std::uint32_t v) {
  std::string s;
  for (int shift = 21; shift >= 0; shift -= 7) s += static_cast<char>(v >> shift & 0x7F);
  return s;
}

// Keeps only the low `bytes` bytes of v, most significant first; higher bits vanish without an
// error.
std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

}  // namespace

// The 13-bit frame length counts the 7 header bytes and is spread over three of them as 2, 8 and 3
// bits. A payload of 200 gives 207: 0, then 0x19, then 7 in the top bits of the next byte.
// `channels` is split too, its high bit in the third byte and its low two in the fourth.
std::string adtsFrame(std::size_t payload, unsigned char fill, unsigned index, unsigned channels) {
  const std::size_t length = payload + 7;
  std::string f;
  f += '\xFF';
  f += '\xF1';
  f += static_cast<char>(1u << 6 | (index & 0xF) << 2 | (channels >> 2 & 1));
  f += static_cast<char>((channels & 3) << 6 | (length >> 11 & 3));
  f += static_cast<char>(length >> 3 & 0xFF);
  f += static_cast<char>((length & 7) << 5 | 0x1F);
  f += '\xFC';
  // Bytes after the first stay below 0x80, so no 0xFF inside the payload can pass for the start of
  // another frame.
  for (std::size_t i = 0; i < payload; ++i) f += static_cast<char>(i == 0 ? fill : (fill + i) & 0x7F);
  return f;
}

// The header says MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding, which fixes the frame at 144
// * 128000 / 44100 = 417 bytes, rounded down. The explicit count of 4 keeps the header's zero
// byte.
std::string mpegFrame(unsigned char fill) {
  std::string f("\xFF\xFB\x90\x00", 4);
  f.append(417 - 4, static_cast<char>(fill & 0x7F));
  return f;
}

// `id` is copied as it is, so it must have four characters. The size counts the body only, not the
// ten header bytes.
std::string id3Frame(std::string_view id, std::string_view body) {
  return std::string(id) + syncsafe(static_cast<std::uint32_t>(body.size())) + std::string(2, '\0') + std::string(body);
}

std::string id3Text(unsigned char encoding, std::string_view text) {
  return std::string(1, static_cast<char>(encoding)) + std::string(text);
}

// The zero byte ends the owner, so the owner can't contain one; the data can.
std::string id3Priv(std::string_view owner, std::string_view data) {
  return std::string(owner) + std::string(1, '\0') + std::string(data);
}

// Returns a frame, not a whole tag: id3Tag has to wrap it. The time fills eight bytes, so 90000
// ends in 01 5F 90.
std::string transportTimestamp(std::uint64_t pts) {
  return id3Frame("PRIV", id3Priv("com.apple.streaming.transportStreamTimestamp", be(pts, 8)));
}

std::string id3Tag(std::initializer_list<std::string> frames, unsigned version) {
  std::string body;
  for (const std::string& f : frames) body += f;
  std::string tag = "ID3";
  tag += static_cast<char>(version);
  tag += '\0';
  tag += '\0';
  tag += syncsafe(static_cast<std::uint32_t>(body.size()));
  return tag + body;
}

// Starts with the byte order mark and adds no terminator; a surrogate pair goes through as two
// units.
std::string utf16le(std::u16string_view text) {
  std::string s = "\xFF\xFE";
  for (const char16_t c : text) {
    s += static_cast<char>(c & 0xFF);
    s += static_cast<char>(c >> 8);
  }
  return s;
}

void TsSegment::packet(int pid, bool start, std::string_view payload) {
  // payload: at most 184 bytes; a shorter one is stuffed by an adaptation field.
  std::string p;
  p += '\x47';
  p += static_cast<char>((start ? 0x40 : 0) | (pid >> 8 & 0x1F));
  p += static_cast<char>(pid & 0xFF);
  // Each PID counts its own packets, and the mask wraps the count from 15 to 0.
  const unsigned cc = counters_[pid]++ & 0xF;
  if (payload.size() >= 184) {
    p += static_cast<char>(0x10 | cc);
    p += payload.substr(0, 184);
  } else {
    p += static_cast<char>(0x30 | cc);
    // 183 is the 184 bytes after the packet header less the length byte itself. A payload of 100
    // gives a field of 83, one flags byte and 82 of stuffing: 4 + 1 + 83 + 100 = 188. A payload of
    // 183 leaves a field of 0, which has no flags byte.
    const std::size_t field = 183 - payload.size();  // the adaptation field's length
    p += static_cast<char>(field);
    if (field > 0) {
      p += '\0';  // its flags
      p.append(field - 1, '\xFF');
    }
    p += payload;
  }
  bytes_ += p;
}

TsSegment& TsSegment::tables(unsigned audioType, bool id3) {
  // The CRC covers the section from its table id on. The zero byte put before it in the packet is
  // the pointer to the section's start and stays outside the CRC.
  const auto section = [](std::string s) {
    const std::uint32_t crc = hls::mpegCrc(bytesOf(s));
    return s + be(crc, 4);
  };
  // PAT: program 1 at the PMT's PID.
  std::string pat = section(std::string("\x00\xB0\x0D\x00\x01\xC1\x00\x00", 8) + be(1, 2) + be(0xE000 | kPmtPid, 2));
  packet(0, true, std::string(1, '\0') + pat);
  std::string streams = std::string(1, static_cast<char>(audioType)) + be(0xE000 | kAudioPid, 2) + be(0xF000, 2);
  if (id3) streams += std::string(1, '\x15') + be(0xE000 | kId3Pid, 2) + be(0xF000, 2);
  // Counts what follows the length field: 9 fixed bytes, the streams at 5 bytes each, and the CRC.
  // That is 18 with audio alone and 23 with ID3.
  const std::size_t length = 9 + streams.size() + 4;
  std::string pmt = std::string(1, '\x02') + be(0xB000 | length, 2) + std::string("\x00\x01\xC1\x00\x00", 5) +
                    be(0xE000 | kAudioPid, 2) + be(0xF000, 2) + streams;
  packet(kPmtPid, true, std::string(1, '\0') + section(pmt));
  return *this;
}

// `lengthDelta` and `zeroLength` change only the length written in the header, never the bytes
// sent; `zeroLength` wins over `lengthDelta`.
TsSegment& TsSegment::pes(int pid, std::string_view payload, std::optional<std::uint64_t> pts, int lengthDelta,
                          bool zeroLength) {
  std::string header("\x00\x00\x01", 3);
  header += pid == kId3Pid ? '\xBD' : '\xC0';
  std::string optional = "\x80";
  optional += pts ? '\x80' : '\x00';
  optional += pts ? '\x05' : '\x00';
  if (pts) {
    const std::uint64_t t = *pts;
    // The 33 bits of the time are split 3, 8, 7, 8, 7, with a marker bit of 1 closing the first,
    // third and fifth byte. 90000 becomes 21 00 05 BF 21.
    optional += static_cast<char>(0x21 | (t >> 29 & 0x0E));
    optional += static_cast<char>(t >> 22 & 0xFF);
    optional += static_cast<char>(0x01 | (t >> 14 & 0xFE));
    optional += static_cast<char>(t >> 7 & 0xFF);
    optional += static_cast<char>(0x01 | (t << 1 & 0xFE));
  }
  const long length = zeroLength ? 0 : static_cast<long>(optional.size() + payload.size()) + lengthDelta;
  header += be(static_cast<std::uint64_t>(length), 2);
  std::string whole = header + optional + std::string(payload);
  bool start = true;
  // Only the first packet carries the start flag; packet() stuffs the last piece when it is short.
  for (std::size_t at = 0; at < whole.size(); at += 184) {
    packet(pid, start, std::string_view(whole).substr(at, 184));
    start = false;
  }
  return *this;
}

// Touches no counter and adds no padding, so a length that is no multiple of 188 shifts the
// packets after it.
TsSegment& TsSegment::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

// Makes the next packet of this PID look as if one before it was lost.
TsSegment& TsSegment::skipCounter(int pid) {
  ++counters_[pid];
  return *this;
}

std::string be32(std::uint32_t v) { return be(v, 4); }
std::string be64(std::uint64_t v) { return be(v, 8); }

// A 32-bit size of 1 announces the 64-bit size after the type, and the header grows from 8 to 16
// bytes. Both sizes include the header.
std::string box(std::string_view type, std::string_view body, bool large) {
  if (large) return be32(1) + std::string(type) + be64(16 + body.size()) + std::string(body);
  return be32(static_cast<std::uint32_t>(8 + body.size())) + std::string(type) + std::string(body);
}

// Version and flags count as body, so the box is 12 bytes longer than `body`.
std::string fullBox(std::string_view type, unsigned version, std::uint32_t flags, std::string_view body) {
  return box(type, std::string(1, static_cast<char>(version)) + be(flags, 3) + std::string(body));
}

// Built from the innermost box outwards, because each header needs the finished size of its
// contents.
std::string initSegment(std::uint32_t trackId, std::uint32_t timescale, std::string_view config,
                        std::string_view entry) {
  // Descriptor lengths here are single bytes, whose top bit would mean that another follows. The
  // outermost is 20 + config.size(), so the config can have at most 107 bytes.
  const std::string info = std::string("\x05", 1) + static_cast<char>(config.size()) + std::string(config);
  const std::string decoder = std::string("\x04", 1) + static_cast<char>(13 + info.size()) + "\x40\x15" +
                              std::string(3, '\0') + be32(128000) + be32(128000) + info;
  const std::string es = std::string("\x03", 1) + static_cast<char>(3 + decoder.size()) + be(1, 2) +
                         std::string(1, '\0') + decoder;
  const std::string esds = fullBox("esds", 0, 0, es);
  // The sample rate is 16.16 fixed point, so the shift keeps only timescales up to 65535.
  const std::string sampleEntry = box(entry, std::string(6, '\0') + be(1, 2) + std::string(8, '\0') + be(2, 2) +
                                                 be(16, 2) + std::string(4, '\0') + be32(timescale << 16) + esds);
  const std::string stsd = fullBox("stsd", 0, 0, be32(1) + sampleEntry);
  const std::string stbl = box("stbl", stsd);
  const std::string minf = box("minf", box("smhd", std::string(8, '\0')) + stbl);
  // The terminator is added as a char, since a zero inside the literal would be lost in the
  // conversion.
  const std::string hdlr = fullBox("hdlr", 0, 0, be32(0) + "soun" + std::string(12, '\0') + "Sound" + '\0');
  const std::string mdhd = fullBox("mdhd", 0, 0, be32(0) + be32(0) + be32(timescale) + be32(0) + be32(0));
  const std::string mdia = box("mdia", mdhd + hdlr + minf);
  const std::string tkhd = fullBox("tkhd", 0, 3, be32(0) + be32(0) + be32(trackId) + std::string(68, '\0'));
  const std::string trak = box("trak", tkhd + mdia);
  // The default duration and size are 0, so every sample must bring its own, as the entries in
  // fragment() do.
  const std::string trex = fullBox("trex", 0, 0, be32(trackId) + be32(1) + be32(0) + be32(0) + be32(0));
  const std::string moov = box("moov", fullBox("mvhd", 0, 0, std::string(96, '\0')) + trak + box("mvex", trex));
  return box("ftyp", std::string("iso5") + be32(0) + "iso5iso6mp41") + moov;
}

std::string fragment(std::uint32_t trackId, std::uint64_t time, const std::vector<std::string>& samples,
                     std::uint32_t duration) {
  std::string entries, data;
  for (const std::string& s : samples) {
    entries += be32(duration) + be32(static_cast<std::uint32_t>(s.size()));
    data += s;
  }
  // This flag makes the moof's start the base for data offsets, which the sum below relies on.
  const std::string tfhd = fullBox("tfhd", 0, 0x020000, be32(trackId));
  const std::string tfdt = fullBox("tfdt", 1, 0, be64(time));
  // The trun's data offset counts from the moof's start to the mdat's body; its size is
  // known once the moof's is: moof header 8, mfhd 16, traf header 8, tfhd, tfdt, trun.
  const std::size_t trunSize = 12 + 4 + 4 + entries.size();
  // With two samples: 8 + 16 + 8 + 16 + 20 + 36 = 104. The offset written is 112, past the mdat's
  // 8-byte header. A box added to the moof must be added here too.
  const std::size_t moofSize = 8 + 16 + 8 + tfhd.size() + tfdt.size() + trunSize;
  const std::string trun =
      fullBox("trun", 0, 0x000301, be32(static_cast<std::uint32_t>(samples.size())) +
                                       be32(static_cast<std::uint32_t>(moofSize + 8)) + entries);
  const std::string moof = box("moof", fullBox("mfhd", 0, 0, be32(1)) + box("traf", tfhd + tfdt + trun));
  return moof + box("mdat", data);
}

}  // namespace testsupport
