// The output of a recording: the file that receives the audio of the moment, and the
// cut from one file to the next. A cut can wait for the first audio frame header after
// the cut point, so that every file starts with a frame and ends with a whole one; the
// audio read meanwhile (at most frameSearchSpan(kFrameCutBound) bytes) is held and then
// split between the two files, so that the files joined still hold every audio byte in
// order.
//
// An Ogg stream is read as pages (stream/ogg.h): once a page has passed its check, a cut
// falls on the first page at or after the cut point that starts a logical stream or
// holds its audio (never on a header page, never on a page that failed its check), and a
// new file begins with the header pages of the logical stream playing (kept from where
// it began), so that every file opens in a decoder. Apart from those repeated headers
// the files joined hold every byte of the stream in order. Audio goes to the files a
// page at a time. In song mode the audio of each new logical stream is held from its
// first page until its headers have come and the owner has decided where it goes.
//
// Song cuts of other streams can also be tuned (splitcut.h): moved by an offset, and to
// the quietest stretch near it; the audio is then held behind the stream as long as the
// cut needs, and the cut decided within it. (An Ogg stream's cuts follow its pages.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "recording/frames.h"
#include "recording/outfile.h"
#include "stream/ogg.h"
#include "recording/splitcut.h"

// How far after a cut point a frame header is looked for before the cut is made at the
// cut point itself.
inline constexpr std::size_t kFrameCutBound = 8192;

// The most audio held for a new logical stream of an Ogg stream in song mode before its
// song is decided without the rest of its headers.
inline constexpr std::size_t kOggHoldMost = 1 << 20;
// The most header pages kept for the files after a cut; a logical stream with more
// (large pictures in its comments) has none repeated.
inline constexpr std::size_t kOggHeadersMost = 1 << 20;
// How far after an Ogg cut point a page to cut on is waited for (two of the longest
// pages) before the cut is made where the audio has come to.
inline constexpr std::size_t kOggCutBound = 2 * kOggLongestPage;
// The bytes of an Ogg content type without a single page after which it is taken for
// something else.
inline constexpr std::size_t kOggProbe = 1 << 16;

// A new logical stream of an Ogg stream in song mode, whose audio is held: what its
// headers told.
struct OggBeginning {
  std::optional<OggComments> comments;  // its comment header (Vorbis or Opus), if read
  bool connectionStart = false;         // the first pages of a connection
  bool lost = false;                    // pages of it are missing already (OggTrack)
};

// How much of a logical stream a song's file has received: whether from its first page
// (beginning of stream) to its last (end of stream), without a page missing on the way.
// A page whose sequence number skips ahead right after the one before (no bytes between
// them) is a page the server left out, as a server does that sends a new listener a
// stream's headers and then its latest audio; a page that failed its check is still in
// the file as it came, and a lost connection loses what came meanwhile.
struct OggTrack {
  std::uint32_t serial = 0;
  std::uint32_t nextSequence = 0;  // of its next page
  bool fromBeginning = false;      // the file began with its first page
  bool ended = false;              // its last page is in the file
  bool lost = false;               // pages of it are missing
  bool otherSince = false;         // bytes that are no page came since its last page

  // Takes the next page of the stream.
  void take(const OggPage& page);
  bool whole() const { return fromBeginning && ended && !lost; }
};

class AudioOutput : private OggVisitor {
 public:
  // What the file before a cut gets once it has received its last audio, before it is
  // closed: its ID3v1 tag, or nothing; and what is done once it is closed, if anything.
  struct Ending {
    std::vector<unsigned char> tail;
    std::function<void()> closed;
  };

  AudioOutput() = default;
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  ~AudioOutput() override { close(); }

  // True when audio written now reaches a file (the next file during a pending cut), or
  // is held for a tuned cut or until it is known where it goes (holdAudio).
  bool isOpen() const {
    return file_.isOpen() || (pending_ && pending_->file.isOpen()) || (oggCut_ && oggCut_->file.isOpen()) ||
           (tuned_ && tuned_->file.isOpen()) || unwritten_ < window_.size() || holdingAudio_;
  }

  // True when the file after the last cut is open.
  bool currentOpen() const { return file_.isOpen(); }

  // Writes audio. False when a file took fewer bytes than it was given (disk full).
  // An Ogg stream's audio must be written even when no file is open, so that its pages
  // are read.
  bool write(const void* data, std::size_t n);

  // Gathers audio for the next flush(), which writes everything gathered in one system
  // call (a gathered write). The bytes are not copied: they must stay valid until then.
  // A cut and close() write what is gathered first, to the file before the cut.
  void gather(std::string_view audio) {
    if (!audio.empty()) gathered_.push_back(audio);
  }
  // Writes the gathered audio, as write() would have written each piece. False when a
  // file took fewer bytes than it was given, or the held audio of a cut could not be
  // written whole (told by the first audio after it). True when nothing was gathered.
  bool flush();

  // Ends the current file with `ending` and sends the audio from now on to `next` (which
  // may be closed: the audio is then dropped). With `frames`, the current file first
  // takes the audio up to the first confirmed frame header within kFrameCutBound bytes;
  // a cut still pending is settled first with the audio held so far. On an Ogg stream
  // whose pages have been seen, `frames` is not looked at and the cut falls on a page
  // (above), within kOggCutBound bytes; while the audio of a new logical stream is held
  // (beginning()), the cut falls on its first page. With `atGap` (the cut falls where
  // the audio of a new connection begins), a tuned cut is not moved: it falls there, or
  // with `frames` on the first frame header after it.
  void cut(Ending ending, OutputFile next, std::optional<FrameKind> frames, bool atGap = false);

  // Holds the audio written from now on in memory, whatever file is open, until
  // releaseAudio(): where it goes is decided later (after a reconnection, by the first
  // title of the new connection). A cut made meanwhile falls before it. The caller bounds
  // it (one metadata interval).
  void holdAudio() { holdingAudio_ = true; }
  bool holdingAudio() const { return holdingAudio_; }
  // The audio held since holdAudio() goes out as if it were written now: into the file
  // after the last cut. A short write is told by the next audio. close() and writeHeld()
  // release it first.
  void releaseAudio();

  // Settles a pending cut with the audio held so far, then closes the current file
  // without anything appended (the audio of a new logical stream still held, which the
  // owner gave no song, goes into no file); with endOnWholeFrames, a stream of frames (setStream)
  // that is no Ogg stream first has the bytes of its unfinished last frame taken off
  // that file (unfinishedFrameBytes), told by leftOut(). False when the held audio could
  // not be written whole.
  bool close();

  // Every file from now on ends on its last whole frame when close() ends it (a cut
  // already ends the file before it on a frame, with cutonframes).
  void endOnWholeFrames(bool on) { wholeFrames_ = on; }
  // The bytes of an unfinished frame that the last close() took off its file; 0 when none.
  std::uint64_t leftOut() const { return leftOut_; }

  // True while a cut waits for its frame header, its page, or the audio a tuned cut needs.
  bool cutPending() const { return pending_.has_value() || oggCut_.has_value() || tuned_.has_value(); }

  // A new connection's audio follows, read as Ogg pages when `ogg` (an Ogg content
  // type): what the connection before left of an unfinished page is written as audio,
  // held audio of a new logical stream has all the headers it will get, and the song
  // playing lost what came meanwhile unless its stream had ended. With `continues`, the
  // new connection's bytes are the very next ones of the same stream (the rest of a file
  // asked for again): an unfinished page goes on, and nothing was lost.
  void beginStream(bool ogg, bool continues = false);
  // True once a page of an Ogg stream has passed its check in this run.
  bool oggPages() const { return oggSeen_; }
  // True when an Ogg content type has given kOggProbe bytes and not a single page: the
  // stream is recorded as any other.
  bool notOgg() const { return ogg_ && !oggSeen_ && otherBytes_ >= kOggProbe; }
  // With `keep`, the bytes of no page that come while no page has been seen and no file
  // is open are kept, and the first file opened begins with them: so that a stream
  // under an Ogg type whose bytes are no pages loses nothing before notOgg() says so.
  // Once a page is seen they are dropped, as any bytes before the first page.
  void keepUndecided(bool keep) { keepUndecided_ = keep; }
  // Song mode: true when the current file holds the whole of its song's logical stream
  // (OggTrack::whole), which began it (beginning() at the cut that opened it).
  bool songWhole() const { return song_ && song_->whole(); }
  // True when that stream lost pages (a server that left some out, or a lost connection
  // before its end).
  bool songLost() const { return song_ && song_->lost; }

  // Song mode: holds the audio from the first page of each new logical stream on, so
  // that no page of it goes into the song before. A connection that begins with the
  // logical stream playing before it (not ended) goes on as it was.
  void holdBeginnings(bool hold) { holdBeginnings_ = hold; }
  // The new logical stream whose audio is held, once its comment header has been read,
  // its headers are over, the connection ended, or kOggHoldMost bytes are held; none
  // otherwise. It stays until cut() (its song begins on its first page) or release().
  // With `evenUnready`, also before that.
  const OggBeginning* beginning(bool evenUnready = false) const {
    return hold_ && (hold_->ready || evenUnready) ? &hold_->info : nullptr;
  }
  // True while audio of a new logical stream is held, ready or not.
  bool holding() const { return hold_.has_value(); }
  // The held audio goes on into the current file.
  void release();

  // Tunes every cut from now on: moved by tuning.offsetMs, and with tuning.silenceMs on
  // MPEG audio cut on frames, to the quietest stretch within that window, measured by
  // `levels` (a decoder, called at the first cut that searches; once it measures
  // nothing, no cut searches again). The audio that the tuning needs is held back: a file
  // may be that far behind the stream.
  void setSplit(SplitTuning tuning, FrameLevels levels);

  // The stream whose audio comes from now on (a new connection): its frames and its
  // bitrate in kbit/s (icy-br; 0 or less: not known). Tuned cuts turn times into bytes at
  // the rate of its first frames (their lengths over their durations), else at the bitrate.
  void setStream(std::optional<FrameKind> frames, int bitrate);

  // Writes the audio held for tuned cuts, a pending one settled with what is held, and the
  // audio held by holdAudio() into the file after the last cut: before a gap in the audio
  // (a lost connection). A short write is told by the next write().
  void writeHeld();

  // The bytes of audio written into the files given to cut() so far (their tags aside).
  std::uint64_t recorded() const { return recorded_; }

 private:
  // OggVisitor: the pages and the bytes between them, in stream order.
  void onOggOther(std::span<const unsigned char> bytes) override;
  void onOggPage(const OggPage& page) override;
  bool onOggHeaderPacket(const OggPage& page, std::size_t index, std::span<const unsigned char> packet,
                         bool whole) override;

  // Sends bytes of the Ogg reader (a page, or none for other bytes) where they belong.
  void route(std::span<const unsigned char> bytes, const OggPage* page);
  void writeTo(OutputFile& file, std::span<const unsigned char> bytes);
  // Ends the file before a pending Ogg cut: its ending, then closed.
  void endOggCut();

  // An Ogg cut waiting for its page (`onPage`), or, before any page was seen, for the
  // audio before its cut point that the reader still holds.
  struct OggCut {
    OutputFile file;  // the file before the cut, still open
    Ending ending;
    std::uint64_t at = 0;     // the cut point, a stream offset
    bool onPage = true;
    std::uint64_t after = 0;  // bytes written to `file` past the cut point
  };
  struct Hold {
    std::vector<unsigned char> bytes;
    OggBeginning info;
    bool ready = false;
    OggTrack track;  // the logical stream that began it
  };

  struct Pending {
    OutputFile file;  // the file before the cut, still open
    Ending ending;
    FrameKind kind;
  };

  // Writes held[0, split) to the file before the cut, ends it, and the rest to the new file.
  bool settle(std::size_t split);
  bool settleFinal();
  // Takes `audio` into the held audio of the pending cut, and settles the cut once its
  // frame header is found or the bound passed.
  bool holdForCut(std::string_view audio);
  // Writes the gathered audio; false on a short write (the rest is dropped).
  bool writeGathered();

  // A tuned cut waiting for the audio it needs.
  struct TunedCut {
    OutputFile file;  // the file before the cut, still open
    Ending ending;
    std::optional<FrameKind> frames;
    bool search = false;
    std::size_t at = 0;  // the cut point in window_
    bool atGap = false;  // not moved: it falls at its point (on frames: the next header)
  };

  bool searches() const;
  // The stream's rate in bytes per second: from its first frames once measured (`now`:
  // with what has come of them), else from its bitrate; 0 when not known.
  void measureRate(bool now);
  double rate() const;
  bool writeTuned(const unsigned char* bytes, std::size_t n);
  void cutTuned(Ending ending, OutputFile next, std::optional<FrameKind> frames, bool atGap);
  SplitDecision decideTuned(bool final);
  bool settleTuned(std::size_t at);
  // Writes what the hold-back no longer needs (unless a cut waits), then drops from the
  // buffer what the decoder no longer needs.
  bool releaseTuned();
  void trimTuned();

  OutputFile file_;
  std::optional<Pending> pending_;
  std::vector<unsigned char> held_;  // audio after a pending cut's point, not yet written
  bool failed_ = false;              // held audio could not be written at a cut
  std::vector<std::string_view> gathered_;  // audio for the next flush, in order
  bool holdingAudio_ = false;               // holdAudio(): the audio waits in heldAudio_
  std::vector<unsigned char> heldAudio_;

  bool ogg_ = false;                 // the stream is read as Ogg pages
  OggPageReader reader_;
  std::uint64_t routed_ = 0;         // stream offset of the next byte routed
  bool oggSeen_ = false;
  std::uint64_t otherBytes_ = 0;     // bytes of no page, while no page was seen
  std::size_t connectionPages_ = 0;  // pages of the current connection
  std::optional<OggTrack> song_;     // the logical stream of the current file's song
  bool holdBeginnings_ = false;
  std::optional<OggCut> oggCut_;
  std::optional<Hold> hold_;
  std::vector<unsigned char> headers_;       // the header pages of the latest group
  std::vector<std::uint32_t> headerSerials_;  // its logical streams
  bool headersWhole_ = true;                 // headers_ holds all of them
  bool writeFailed_ = false;
  bool wholeFrames_ = false;
  std::uint64_t leftOut_ = 0;
  bool keepUndecided_ = false;
  std::vector<unsigned char> undecided_;     // kept by keepUndecided until a file opens
  SplitTuning tuning_;
  FrameLevels levels_;
  bool levelsFailed_ = false;        // the decoder measured nothing: no more searches
  std::optional<FrameKind> streamFrames_;
  double bitrateRate_ = 0;           // bytes per second from icy-br; 0: not known
  std::optional<double> frameRate_;  // bytes per second from the stream's first frames
  std::vector<unsigned char> probe_;  // the stream's first audio, until its rate is known
  bool probed_ = false;
  std::size_t probeTried_ = 0;       // the probe's size when it was last measured
  std::optional<TunedCut> tuned_;
  // The audio of tuned cuts: [windowBegin_, unwritten_) written already, kept for the
  // decoder; [unwritten_, end) held.
  std::vector<unsigned char> window_;
  std::size_t windowBegin_ = 0;
  std::size_t unwritten_ = 0;
  std::uint64_t recorded_ = 0;  // audio written to files (recorded())
};
