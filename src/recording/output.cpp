#include "recording/output.h"

#include <utility>

bool AudioOutput::write(const void* data, std::size_t n) {
  if (std::exchange(failed_, false)) return false;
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
  const bool ok = settleFinal();
  file_.close();
  return ok;
}
