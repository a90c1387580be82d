// The output of a recording and its cuts, on frames or on Ogg pages.
#include "recording/output.h"

#include <algorithm>
#include <utility>

namespace {

bool contains(const std::vector<std::uint32_t>& serials, std::uint32_t serial) {
  return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

}  // namespace

bool AudioOutput::write(const void* data, std::size_t n) {
  if (std::exchange(failed_, false)) return false;
  if (ogg_) {
    reader_.feed(std::span<const unsigned char>(static_cast<const unsigned char*>(data), n), *this);
    return !std::exchange(writeFailed_, false);
  }
  if (!pending_) return !file_.isOpen() || file_.write(data, n);
  const auto* bytes = static_cast<const unsigned char*>(data);
  held_.insert(held_.end(), bytes, bytes + n);
  const FrameSearch found = findFrameStart(pending_->kind, held_, kFrameCutBound);
  switch (found.result) {
    case FrameSearch::Found:
      return settle(found.offset);
    case FrameSearch::NotFound:
      return settle(0);  // no frame in sight: the cut stays at the cut point
    case FrameSearch::NeedMore:
      break;
  }
  return true;
}

bool AudioOutput::settle(std::size_t split) {
  Pending p = std::move(*pending_);
  pending_.reset();
  bool ok = !p.file.isOpen() || p.file.write(held_.data(), split);
  if (p.file.isOpen() && !p.ending.tail.empty())
    p.file.write(p.ending.tail.data(), p.ending.tail.size());  // a lost tag costs only the tag
  p.file.close();
  if (p.ending.closed) p.ending.closed();
  if (file_.isOpen() && !file_.write(held_.data() + split, held_.size() - split)) ok = false;
  held_.clear();
  return ok;
}

bool AudioOutput::settleFinal() {
  if (!pending_) return true;
  const FrameSearch found =
      findFrameStart(pending_->kind, held_, kFrameCutBound, /*final=*/true);
  return settle(found.result == FrameSearch::Found ? found.offset : 0);
}

void AudioOutput::cut(Ending ending, OutputFile next, std::optional<FrameKind> frames) {
  if (!settleFinal()) failed_ = true;
  if (ogg_) {
    if (oggCut_) endOggCut();  // the file after that cut ends here, before this one
    if (!oggSeen_ && !undecided_.empty() && !file_.isOpen()) {
      // The first file of a stream not known to be Ogg: it begins with what was kept.
      file_ = std::move(next);
      writeTo(file_, std::exchange(undecided_, {}));
      return;
    }
    const bool atHold = hold_.has_value();
    // Before any page, with nothing kept by the reader, the cut point is where the audio is.
    if (atHold || (!oggSeen_ && reader_.fed() == routed_)) {
      if (file_.isOpen() && !ending.tail.empty()) file_.write(ending.tail.data(), ending.tail.size());
      file_.close();
      file_ = std::move(next);
      if (atHold) release();
      return;
    }
    oggCut_ = OggCut{std::move(file_), std::move(ending), reader_.fed(), oggSeen_, 0};
    file_ = std::move(next);
    return;
  }
  if (frames) {
    pending_ = Pending{std::move(file_), std::move(ending), *frames};
    held_.reserve(frameSearchSpan(kFrameCutBound));  // once: the buffer is kept
    file_ = std::move(next);
    return;
  }
  if (file_.isOpen() && !ending.tail.empty()) file_.write(ending.tail.data(), ending.tail.size());
  file_.close();
  if (ending.closed) ending.closed();
  file_ = std::move(next);
}

bool AudioOutput::close() {
  bool ok = settleFinal();
  if (ogg_) reader_.finish(*this);
  release();
  if (oggCut_) endOggCut();
  if (std::exchange(writeFailed_, false)) ok = false;
  file_.close();
  return ok;
}

void AudioOutput::beginStream(bool ogg) {
  if (ogg_) reader_.finish(*this);
  if (hold_) hold_->ready = true;
  ogg_ = ogg;
  connectionPages_ = 0;
}

void AudioOutput::release() {
  if (!hold_) return;
  const Hold held = std::move(*hold_);
  hold_.reset();
  writeTo(file_, held.bytes);
}

void AudioOutput::onOggOther(std::span<const unsigned char> bytes) {
  if (!oggSeen_) otherBytes_ += bytes.size();
  route(bytes, nullptr);
}

void AudioOutput::onOggPage(const OggPage& page) {
  oggSeen_ = true;
  undecided_ = {};
  const bool connectionStart = connectionPages_++ == 0;
  if (page.groupStart) {
    // A connection that begins with the headers of the stream playing (as Icecast sends
    // them to every listener) goes on with it: no new song.
    const bool playing = connectionStart && contains(headerSerials_, page.serial);
    if (!connectionStart) chained_ = true;
    headers_.clear();
    headerSerials_.clear();
    headersWhole_ = true;
    const bool cutHere = oggCut_ && oggCut_->onPage && page.offset >= oggCut_->at;
    if (holdBeginnings_ && !hold_ && !cutHere && !playing) {
      hold_.emplace(Hold{});
      hold_->info.connectionStart = connectionStart;
    }
  }
  if (page.header) {
    if (!contains(headerSerials_, page.serial)) headerSerials_.push_back(page.serial);
    if (headersWhole_ && headers_.size() + page.bytes.size() <= kOggHeadersMost)
      headers_.insert(headers_.end(), page.bytes.begin(), page.bytes.end());
    else
      headersWhole_ = false;
  }
  route(page.bytes, &page);
  if (hold_ && !page.header) hold_->ready = true;  // the headers are over
}

bool AudioOutput::onOggHeaderPacket(const OggPage&, std::size_t index, std::span<const unsigned char> packet,
                                    bool) {
  if (hold_ && !hold_->ready) {
    if (std::optional<OggComments> comments = readOggComments(packet)) {
      hold_->info.comments = std::move(comments);
      hold_->ready = true;
    }
  }
  return index == 0;  // the identification header, then the comment header
}

void AudioOutput::route(std::span<const unsigned char> bytes, const OggPage* page) {
  if (bytes.empty()) return;
  const std::uint64_t at = routed_;
  routed_ += bytes.size();
  if (hold_) {
    hold_->bytes.insert(hold_->bytes.end(), bytes.begin(), bytes.end());
    if (hold_->bytes.size() >= kOggHoldMost) hold_->ready = true;
    return;
  }
  if (oggCut_) {
    OggCut& c = *oggCut_;
    if (!c.onPage) {
      const std::size_t before = at < c.at ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), c.at - at)) : 0;
      writeTo(c.file, bytes.first(before));
      if (at + bytes.size() < c.at) return;
      endOggCut();
      writeTo(file_, bytes.subspan(before));
      return;
    }
    const bool cutPoint = page != nullptr && page->offset >= c.at && (page->beginning || !page->header);
    if (!cutPoint && c.after < kOggCutBound) {
      writeTo(c.file, bytes);
      c.after += bytes.size();
      return;
    }
    // A page in the middle of a logical stream: the new file first gets its headers.
    const bool repeat = cutPoint && !page->beginning && headersWhole_ && contains(headerSerials_, page->serial);
    endOggCut();
    if (repeat) writeTo(file_, headers_);
  }
  if (keepUndecided_ && page == nullptr && !oggSeen_ && !file_.isOpen()) {
    undecided_.insert(undecided_.end(), bytes.begin(), bytes.end());
    return;
  }
  writeTo(file_, bytes);
}

void AudioOutput::writeTo(OutputFile& file, std::span<const unsigned char> bytes) {
  if (file.isOpen() && !bytes.empty() && !file.write(bytes.data(), bytes.size())) writeFailed_ = true;
}

void AudioOutput::endOggCut() {
  OggCut c = std::move(*oggCut_);
  oggCut_.reset();
  if (c.file.isOpen() && !c.ending.tail.empty())
    c.file.write(c.ending.tail.data(), c.ending.tail.size());  // a lost tag costs only the tag
  c.file.close();
}
