#include "recording/output.h"

#include <utility>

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
  std::size_t next = 0;
  bool ok = true;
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
    p.file.write(p.ending.tail.data(), p.ending.tail.size());  // a lost tag costs only the tag
  p.file.close();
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
  // The audio gathered so far lies before the cut point.
  if (!writeGathered()) failed_ = true;
  if (!settleFinal()) failed_ = true;
  if (frames) {
    pending_ = Pending{std::move(file_), std::move(ending), *frames};
    held_.reserve(frameSearchSpan(kFrameCutBound));  // once: the buffer is kept
    file_ = std::move(next);
    return;
  }
  if (file_.isOpen() && !ending.tail.empty()) file_.write(ending.tail.data(), ending.tail.size());
  file_.close();
  file_ = std::move(next);
}

bool AudioOutput::close() {
  bool ok = writeGathered();
  ok = settleFinal() && ok;
  file_.close();
  return ok;
}
