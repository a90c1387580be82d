// The output of a recording and its cuts, on frames or on Ogg pages.
#include "recording/output.h"

#include <algorithm>
#include <utility>

namespace {

bool contains(const std::vector<std::uint32_t>& serials, std::uint32_t serial) {
  return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

// The first audio of a stream, whose frames give its rate: once that many frames have
// come, or from what there is in that many bytes.
constexpr std::size_t kRateFrames = 8;
constexpr std::size_t kRateProbe = 16384;

}  // namespace

void OggTrack::take(const OggPage& page) {
  if (page.sequence != nextSequence && !otherSince) lost = true;
  nextSequence = page.sequence + 1;
  otherSince = false;
  if (page.end) ended = true;
}

bool AudioOutput::write(const void* data, std::size_t n) {
  gather(std::string_view(static_cast<const char*>(data), n));
  return flush();
}

bool AudioOutput::flush() {
  // As a write is made only of audio, a failure at a cut is told by the next audio.
  if (gathered_.empty()) return true;
  if (std::exchange(failed_, false)) {
    gathered_.clear();
    return false;
  }
  return writeGathered();
}

bool AudioOutput::writeGathered() {
  if (holdingAudio_) {
    for (const std::string_view piece : gathered_) heldAudio_.insert(heldAudio_.end(), piece.begin(), piece.end());
    gathered_.clear();
    return true;
  }
  bool ok = true;
  std::size_t next = 0;
  if (ogg_) {
    // Read as pages, whatever is open.
    for (; next < gathered_.size(); ++next) {
      const std::string_view piece = gathered_[next];
      reader_.feed(std::span(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()), *this);
    }
    ok = !std::exchange(writeFailed_, false);
  }
  for (; tuning_.active() && next < gathered_.size() && ok; ++next)
    ok = writeTuned(reinterpret_cast<const unsigned char*>(gathered_[next].data()), gathered_[next].size());
  // A pending cut takes the audio piece by piece until it is settled.
  for (; pending_ && next < gathered_.size() && ok; ++next) ok = holdForCut(gathered_[next]);
  if (ok && next < gathered_.size() && file_.isOpen())
    ok = file_.write(std::span<const std::string_view>(gathered_).subspan(next));
  gathered_.clear();
  return ok;
}

bool AudioOutput::holdForCut(std::string_view audio) {
  held_.insert(held_.end(), audio.begin(), audio.end());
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
    p.file.writeTag(p.ending.tail.data(), p.ending.tail.size());  // a lost tag costs only the tag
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

void AudioOutput::releaseAudio() {
  if (!holdingAudio_) return;
  writeGathered();  // what was gathered meanwhile came after the held audio
  holdingAudio_ = false;
  const std::vector<unsigned char> held = std::exchange(heldAudio_, {});
  if (held.empty()) return;
  gathered_.assign(1, std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
  if (!writeGathered()) failed_ = true;
}

void AudioOutput::cut(Ending ending, OutputFile next, std::optional<FrameKind> frames, bool atGap) {
  next.countInto(&recorded_);
  if (wholeFrames_) next.keepTail(kUnfinishedFrameTail);
  // The audio gathered so far lies before the cut point.
  if (!writeGathered()) failed_ = true;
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
    // The new file's song is the logical stream held, from its first page; any other cut
    // begins a file in the middle of one.
    song_.reset();
    if (atHold) {
      song_ = hold_->track;
      song_->fromBeginning = true;
    }
    // Before any page, with nothing kept by the reader, the cut point is where the audio is.
    if (atHold || (!oggSeen_ && reader_.fed() == routed_)) {
      if (file_.isOpen() && !ending.tail.empty()) file_.writeTag(ending.tail.data(), ending.tail.size());
      file_.close();
      if (ending.closed) ending.closed();
      file_ = std::move(next);
      if (atHold) release();
      return;
    }
    oggCut_ = OggCut{std::move(file_), std::move(ending), reader_.fed(), oggSeen_, 0};
    file_ = std::move(next);
    return;
  }
  if (tuning_.active()) {
    cutTuned(std::move(ending), std::move(next), frames, atGap);
    return;
  }
  if (frames) {
    pending_ = Pending{std::move(file_), std::move(ending), *frames};
    held_.reserve(frameSearchSpan(kFrameCutBound));  // once: the buffer is kept
    file_ = std::move(next);
    return;
  }
  if (file_.isOpen() && !ending.tail.empty()) file_.writeTag(ending.tail.data(), ending.tail.size());
  file_.close();
  if (ending.closed) ending.closed();
  file_ = std::move(next);
}

bool AudioOutput::close() {
  releaseAudio();
  bool ok = writeGathered();
  ok = settleFinal() && ok;
  if (tuning_.active()) {
    writeHeld();
    ok = !std::exchange(failed_, false) && ok;
  }
  if (ogg_) reader_.finish(*this);
  hold_.reset();  // a new logical stream that was given no song goes into none
  if (oggCut_) endOggCut();
  if (std::exchange(writeFailed_, false)) ok = false;
  leftOut_ = 0;
  if (wholeFrames_ && streamFrames_ && !ogg_ && file_.isOpen()) {
    const std::size_t unfinished = unfinishedFrameBytes(*streamFrames_, file_.tail());
    if (unfinished > 0 && file_.dropTail(unfinished)) leftOut_ = unfinished;
  }
  file_.close();
  return ok;
}

void AudioOutput::beginStream(bool ogg, bool continues) {
  if (continues && ogg_ == ogg) return;  // one stream of bytes, as if never broken
  if (ogg_) reader_.finish(*this);
  if (hold_) hold_->ready = true;
  if (song_ && !song_->ended) song_->lost = true;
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
  if (song_) song_->otherSince = true;
  if (hold_) hold_->track.otherSince = true;
  route(bytes, nullptr);
}

void AudioOutput::onOggPage(const OggPage& page) {
  oggSeen_ = true;
  undecided_ = {};
  const bool connectionStart = connectionPages_++ == 0;
  if (page.groupStart) {
    // A connection that begins with the headers of the stream playing (as Icecast sends
    // them to every listener) goes on with it: no new song. A stream that has ended is
    // not playing: a new one of the same serial number is a new song.
    const bool ended = song_ && song_->serial == page.serial && song_->ended;
    const bool playing = connectionStart && contains(headerSerials_, page.serial) && !ended;
    headers_.clear();
    headerSerials_.clear();
    headersWhole_ = true;
    // In song mode each new logical stream is held: its pages go into no song before it.
    if (holdBeginnings_ && !hold_ && !playing) {
      hold_.emplace(Hold{});
      hold_->info.connectionStart = connectionStart;
      hold_->track.serial = page.serial;
      hold_->track.nextSequence = page.sequence;
    }
  }
  if (hold_ && page.serial == hold_->track.serial) {
    hold_->track.take(page);
    hold_->info.lost = hold_->track.lost;
  } else if (song_ && page.serial == song_->serial)
    song_->take(page);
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
  // Song mode: bytes of no page after the last page of the song's stream (what a lost
  // connection left of the next stream's first page, say) belong to no song.
  if (holdBeginnings_ && page == nullptr && song_ && song_->ended) return;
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
    c.file.writeTag(c.ending.tail.data(), c.ending.tail.size());  // a lost tag costs only the tag
  c.file.close();
  if (c.ending.closed) c.ending.closed();
}

void AudioOutput::setSplit(SplitTuning tuning, FrameLevels levels) {
  tuning_ = tuning;
  levels_ = std::move(levels);
}

void AudioOutput::setStream(std::optional<FrameKind> frames, int bitrate) {
  streamFrames_ = frames;
  bitrateRate_ = bitrate > 0 ? bitrate * 1000.0 / 8 : 0;
  frameRate_.reset();
  probed_ = false;
  probeTried_ = 0;
  probe_.clear();
}

bool AudioOutput::searches() const {
  return tuning_.silenceMs > 0 && streamFrames_ == FrameKind::Mpeg && levels_ && !levelsFailed_;
}

void AudioOutput::measureRate(bool now) {
  if (probed_ || !streamFrames_) return;
  // Tried again after each kilobyte, so that small pieces do not walk the probe each time.
  if (!now && probe_.size() < kRateProbe && probe_.size() < probeTried_ + 1024) return;
  probeTried_ = probe_.size();
  const std::vector<HeldFrame> frames = heldFrames(*streamFrames_, probe_);
  if (frames.size() >= kRateFrames || (frames.size() >= 2 && (now || probe_.size() >= kRateProbe)))
    frameRate_ = framesByteRate(frames);
  if (frameRate_ || probe_.size() >= kRateProbe) {
    probed_ = true;
    std::vector<unsigned char>().swap(probe_);
  }
}

double AudioOutput::rate() const { return frameRate_.value_or(bitrateRate_); }

bool AudioOutput::writeTuned(const unsigned char* bytes, std::size_t n) {
  if (!probed_ && streamFrames_) {
    probe_.insert(probe_.end(), bytes, bytes + std::min(n, kRateProbe - std::min(kRateProbe, probe_.size())));
    measureRate(false);
  }
  window_.insert(window_.end(), bytes, bytes + n);
  if (tuned_) {
    const SplitDecision d = decideTuned(false);
    if (!d.decided) return true;
    if (!settleTuned(d.at)) {
      releaseTuned();
      return false;
    }
  }
  return releaseTuned();
}

void AudioOutput::cutTuned(Ending ending, OutputFile next, std::optional<FrameKind> frames, bool atGap) {
  // A tuned cut still waiting is settled with the audio held so far.
  if (tuned_ && !settleTuned(decideTuned(true).at)) failed_ = true;
  trimTuned();
  // From no file and nothing held there is nothing to share: the next file starts now.
  if (!file_.isOpen() && unwritten_ == window_.size()) {
    if (ending.closed) ending.closed();
    file_ = std::move(next);
    return;
  }
  const bool search = !atGap && frames == FrameKind::Mpeg && searches();
  tuned_ = TunedCut{std::move(file_), std::move(ending), frames, search, window_.size(), atGap};
  file_ = std::move(next);
  // A cut moved back into the held audio may be decided at once.
  const SplitDecision d = decideTuned(false);
  if (d.decided && (!settleTuned(d.at) || !releaseTuned())) failed_ = true;
}

SplitDecision AudioOutput::decideTuned(bool final) {
  measureRate(true);
  SplitRequest r;
  r.audio = std::span<const unsigned char>(window_).subspan(windowBegin_);
  r.unwritten = unwritten_ - windowBegin_;
  r.cutPoint = tuned_->at - windowBegin_;
  r.tuning = tuned_->atGap ? SplitTuning{} : tuning_;
  r.bytesPerSecond = rate();
  r.frames = tuned_->frames;
  r.frameBound = kFrameCutBound;
  r.search = tuned_->search && !levelsFailed_;
  r.final = final;
  const FrameLevels levels = [this](std::span<const unsigned char> frames, std::size_t count) {
    std::optional<std::vector<double>> got = levels_(frames, count);
    if (!got) levelsFailed_ = true;
    return got;
  };
  SplitDecision d = decideSplit(r, levels);
  d.at += windowBegin_;
  return d;
}

bool AudioOutput::settleTuned(std::size_t at) {
  TunedCut c = std::move(*tuned_);
  tuned_.reset();
  const bool ok = !c.file.isOpen() || c.file.write(window_.data() + unwritten_, at - unwritten_);
  if (c.file.isOpen() && !c.ending.tail.empty())
    c.file.writeTag(c.ending.tail.data(), c.ending.tail.size());  // a lost tag costs only the tag
  c.file.close();
  if (c.ending.closed) c.ending.closed();
  unwritten_ = at;
  return ok;
}

bool AudioOutput::releaseTuned() {
  bool ok = true;
  // Until the frames tell the rate, nothing that the hold-back may still need is written.
  const bool holdsBack = (searches() ? tuning_.silenceMs : 0) > tuning_.offsetMs;
  if (!tuned_ && !(holdsBack && !probed_ && streamFrames_)) {
    const std::size_t keep = splitHoldBack(tuning_, rate(), searches());
    if (window_.size() - unwritten_ > keep) {
      const std::size_t upto = window_.size() - keep;
      if (file_.isOpen()) ok = file_.write(window_.data() + unwritten_, upto - unwritten_);
      unwritten_ = upto;
    }
  }
  trimTuned();
  return ok;
}

void AudioOutput::trimTuned() {
  const std::size_t lead = searches() ? decoderLeadIn(rate()) : 0;
  windowBegin_ = std::max(windowBegin_, unwritten_ > lead ? unwritten_ - lead : 0);
  // Dropped from the front once that is most of the buffer: each byte moves about once.
  if (windowBegin_ >= kRateProbe && windowBegin_ * 2 >= window_.size()) {
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(windowBegin_));
    unwritten_ -= windowBegin_;
    if (tuned_) tuned_->at -= windowBegin_;
    windowBegin_ = 0;
  }
}

void AudioOutput::writeHeld() {
  releaseAudio();
  if (!tuning_.active()) return;
  bool ok = !tuned_ || settleTuned(decideTuned(true).at);
  if (file_.isOpen() && unwritten_ < window_.size())
    ok = file_.write(window_.data() + unwritten_, window_.size() - unwritten_) && ok;
  window_.clear();
  windowBegin_ = unwritten_ = 0;
  if (!ok) failed_ = true;
}
