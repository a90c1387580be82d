#include "stream/chunked.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/string_source.h"

namespace {

using testsupport::StringSource;

// Everything the decoder gives from `wire` cut at `cuts`, and how it ended (0 or -1).
struct Decoded {
  std::string data;
  ssize_t end = 0;
};
Decoded decode(const std::string& wire, std::vector<std::size_t> cuts = {}, bool stutter = false) {
  StringSource inner(wire, std::move(cuts));
  if (stutter) inner.stutter();
  ChunkedSource chunked(inner);
  Decoded out;
  char buffer[7];  // smaller than most chunks
  for (;;) {
    const ssize_t n = readWithin(chunked, buffer, sizeof buffer, std::chrono::seconds(1));
    if (n <= 0) {
      out.end = n;
      return out;
    }
    out.data.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ChunkedSource, DecodesWhereverTheWireIsCut) {
  const std::string wire =
      "5\r\nhello\r\n"
      "1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "00000003\n\r\n\n\r\n"       // bare LF line ends, data made of line ends
      "0\r\nTrailer: x\r\n\r\n";
  const std::string data = "hello" "abcdefghijklmnopqrstuvwxyz" "\r\n\n";
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Decoded got = decode(wire, {cut, cut + 3}, cut % 2 == 0);
    EXPECT_EQ(data, got.data);
    EXPECT_EQ(0, got.end);
  }
}

// A malformed coding ends the stream as a read error does; what came before stays.
TEST(ChunkedSource, MalformedCodingIsAnError) {
  struct Case { const char* what; std::string wire; std::string data; ssize_t end; };
  const Case cases[] = {
    {"not hexadecimal", "zz\r\nhello\r\n", "", -1},
    {"no digits", "\r\nhello\r\n", "", -1},
    {"data not followed by its line end", "3\r\nabcdef\r\n", "abc", -1},
    {"size above the bound", "40000001\r\n", "", -1},
    {"size line past its bound", "1;" + std::string(2000, 'e') + "\r\nx\r\n", "", -1},
    {"end of stream inside a chunk", "8\r\nabc", "abc", 0},
    {"end of stream inside a size line", "3\r\nabc\r\n1", "abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded got = decode(c.wire);
    EXPECT_EQ(c.data, got.data);
    EXPECT_EQ(c.end, got.end);
  }
}

// A source that never has anything: readWithin gives up after its limit.
class SilentSource : public ByteSource {
 public:
  bool isOpen() const override { return true; }
  platform::WaitResult waitReadable(std::chrono::milliseconds) override { return platform::WaitResult::TimedOut; }
  ssize_t read(void*, std::size_t) override { return kNothingYet; }
  void close() override {}
};

TEST(ReadWithin, WaitsOnlyWhenNothingIsWaiting) {
  SilentSource silent;
  char c = 0;
  EXPECT_EQ(kTimedOut, readWithin(silent, &c, 1, std::chrono::milliseconds(10)));
  ChunkedSource overSilent(silent);
  EXPECT_EQ(kTimedOut, readWithin(overSilent, &c, 1, std::chrono::milliseconds(10)));

  StringSource stuttering("ab");
  stuttering.stutter();
  char buffer[4];
  EXPECT_EQ(2, readWithin(stuttering, buffer, sizeof buffer, std::chrono::seconds(1)));
  StringSource failing("ab");
  failing.failAtRead(1);
  EXPECT_EQ(-1, readWithin(failing, buffer, sizeof buffer, std::chrono::seconds(1)));
  failing.close();
  EXPECT_FALSE(failing.isOpen());
  EXPECT_EQ(-1, readWithin(failing, buffer, sizeof buffer, std::chrono::seconds(1)));
}

// A source whose waits all end by their time limit (a low-water mark never reached), and
// which has `bytes` for a read once `after` waits have passed.
class TricklingSource : public ByteSource {
 public:
  TricklingSource(int after, ssize_t bytes) : after_(after), bytes_(bytes) {}
  bool isOpen() const override { return true; }
  platform::WaitResult waitReadable(std::chrono::milliseconds limit) override {
    events += "w" + std::to_string(limit.count()) + " ";
    std::this_thread::sleep_for(limit);
    ++waits_;
    return platform::WaitResult::TimedOut;
  }
  ssize_t read(void*, std::size_t) override {
    events += "r ";
    return waits_ >= after_ ? bytes_ : kNothingYet;
  }
  void close() override {}
  std::string events;

 private:
  int waits_ = 0;
  int after_;
  ssize_t bytes_;
};

TEST(ReadWithin, PacedWaitsTakeWhatCameAtTheEndOfEachSlice) {
  using std::chrono::milliseconds;
  // Data below the low-water mark is read when a slice ends.
  TricklingSource trickle(2, 5);
  char buffer[16];
  EXPECT_EQ(5, readWithin(trickle, buffer, sizeof buffer, milliseconds(1000), {false, milliseconds(20)}));
  EXPECT_EQ("r w20 r w20 r ", trickle.events);

  // After a drained read the first try is left out.
  TricklingSource drained(1, 3);
  EXPECT_EQ(3, readWithin(drained, buffer, sizeof buffer, milliseconds(1000), {true, milliseconds(20)}));
  EXPECT_EQ("w20 r ", drained.events);

  // Silence still ends the read after the whole limit, the last wait cut to what is left;
  // what came during that last wait is no silence.
  TricklingSource silent(1000, 1);
  EXPECT_EQ(kTimedOut, readWithin(silent, buffer, sizeof buffer, milliseconds(50), {true, milliseconds(20)}));
  EXPECT_TRUE(std::regex_match(silent.events, std::regex("(w20 r )+w(1?[0-9]|20) r "))) << silent.events;
  TricklingSource late(2, 2);
  EXPECT_EQ(2, readWithin(late, buffer, sizeof buffer, milliseconds(200), {true, milliseconds(100)}));
  EXPECT_TRUE(std::regex_match(late.events, std::regex("w100 r w([0-9]{1,2}|100) r "))) << late.events;
}

}  // namespace
