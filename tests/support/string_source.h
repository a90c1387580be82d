// A scripted byte source for tests: it gives its data cut at the offsets it was given
// (a read never goes past the next cut), answers "nothing yet" once before each piece
// when asked to, ends with 0, and can fail (-1) at its n-th read.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "stream/bytesource.h"

namespace testsupport {

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, std::vector<std::size_t> cuts = {})
      : data_(std::move(data)), cuts_(std::move(cuts)) {
    std::sort(cuts_.begin(), cuts_.end());
  }

  // The n-th read (1 for the first) returns -1, and so does every read after it.
  void failAtRead(int n) { failAt_ = n; }
  // Each piece is preceded by one read that finds nothing waiting.
  void stutter() { stutter_ = true; }

  bool isOpen() const override { return open_; }
  platform::WaitResult waitReadable(std::chrono::milliseconds) override {
    waited_ = true;
    return open_ ? platform::WaitResult::Ready : platform::WaitResult::Error;
  }
  ssize_t read(void* buffer, std::size_t size) override {
    if (!open_) return -1;
    ++reads_;
    if (failAt_ > 0 && reads_ >= failAt_) return -1;
    if (stutter_ && !waited_) return kNothingYet;
    waited_ = false;
    if (at_ == data_.size()) return 0;
    std::size_t end = data_.size();
    for (const std::size_t cut : cuts_)
      if (cut > at_) {
        end = std::min(end, cut);
        break;
      }
    const std::size_t n = std::min(size, end - at_);
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  void close() override { open_ = false; }

  int reads() const { return reads_; }
  std::size_t position() const { return at_; }

 private:
  std::string data_;
  std::vector<std::size_t> cuts_;
  std::size_t at_ = 0;
  int reads_ = 0;
  int failAt_ = 0;
  bool stutter_ = false;
  bool waited_ = false;
  bool open_ = true;
};

}  // namespace testsupport
