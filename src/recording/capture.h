// The capture loop's state and the steps that run at a metadata boundary: the
// metadata read and the title handling that opens and closes song files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "recording/cuesheet.h"
#include "recording/interval.h"
#include "recording/notices.h"
#include "recording/output.h"
#include "recording/streamformat.h"
#include "recording/wholefile.h"
#include "settings/cmdline.h"
#include "stream/bytesource.h"
#include "stream/chunked.h"
#include "stream/icy.h"
#include "stream/icydemux.h"
#include "stream/mynet.h"
#include "support/namepattern.h"
#include "support/titlerules.h"

// The current connection as the loop reads it: its record, what its content type
// means, the byte source (the connection, or the chunked decoder on it) and the split
// of its bytes into audio and metadata.
struct StreamReader {
  std::unique_ptr<StreamInfo> info;
  StreamFormat format;
  std::optional<ChunkedSource> chunked;
  IcyDemuxer demux{0};
  int wakeAmount = 1;     // bytes to let gather before waking (writedelay), at most kWakeMost
  bool drained = false;   // the last read took all that was waiting
  std::uint64_t received = 0;  // bytes of the answer's body read so far
  std::size_t readSize = kRecvPiece;  // what the next read asks for (nextReadSize)
  std::uint64_t skip = 0;  // bytes still to drop: a file sent again from its start

  ByteSource& source();
};

// The most a writedelay makes the loop wait for (a quarter of a read's worth; a
// second of a 128 kbit/s stream).
inline constexpr int kWakeMost = 16384;

// The bytes that `delayMs` of a stream of `bitrate` kbit/s (icy-br; 0 or less when not
// known) amount to, for the wake-up amount of writedelay: 1 (wake for anything) when the
// delay is 0, kWakeMost when the bitrate is not known, never more than kWakeMost.
int wakeAmountFor(int delayMs, int bitrate);

// How the song being recorded is named: its pattern (songname, or the default) and its
// texts, so that its name can be made again below incomplete/ or with a version.
struct SongName {
  NamePattern pattern;
  NameValues values;
};

// A song recorded beside a file of its name (existing = larger): `temporary` is the file
// it is written into, `kept` the name that keeps the longer of the two once it is done.
struct LargerOfTwo {
  std::string temporary;
  std::string kept;
};

// What the title rules (titlerules) made of the latest title they were asked about, and
// the rules left out for their time.
struct TitleJudge {
  std::vector<bool> slow;
  std::optional<std::string> judged;  // the title as sent that `verdict` is of
  TitleVerdict verdict;
};

// Everything the loop keeps for the whole run; it survives reconnections.
struct CaptureState {
  StreamReader stream;                        // the current connection
  AudioOutput outputFile;                     // song or interval file, or none
  std::string songPath;                       // name of the song file last opened
  SongName songName;                          // how that song is named
  std::optional<LargerOfTwo> larger;          // that song is written beside a file of its name
  bool songIncomplete = false;                // that file lies in incomplete/, untagged
  bool joinedSong = true;                     // the song playing is the one joined at start
  std::string extension = "mp3";              // chosen at the first connection
  std::uint64_t metaCount = 0;                // boundaries passed since start-up
  std::uint64_t audioBytes = 0;               // audio received since start-up
  std::uint64_t uptime = 0;                   // seconds from start_time to current_time
  std::time_t nextStatsTime = 0;
  std::time_t lastTick = -1;                  // last clock tick of a stream without metadata
  std::string currentTitle = "please.delete";  // compared at song changes and shown (getTitle's form)
  std::string currentTitleAsSent;             // the same as the station sent it, for the tags
  std::optional<std::string> announcedTitle;
  std::optional<std::string> newTitle;        // the title of a block as sent (getTitleAsSent)
  std::optional<platform::CharsetConverter> titleCharset;  // the charset setting; none: auto
  int songNumber = 0;
  std::optional<std::string> icyTitle;         // latest title of the metadata (Ogg streams)
  std::optional<std::string> icyForBeginning;  // one that came while a new logical stream was held
  bool icySplit = false;                       // a title began the song playing before the first Ogg page
  bool stationFile = false;                   // outputFile is the one file of a stream without titles
  bool stationFileTried = false;
  SlotMark mark;
  bool silenceNoted = false;                  // the log said once that a stream gets no silence search
  bool offsetNoted = false;                   // ...or that its cuts cannot be moved (no bitrate)
  std::optional<FileFetch> fetch;             // the file being recorded once, when the answer is one
  std::size_t statusWidth = 80;
  ConsoleNotices notices{false};              // failures and retries on the console
  platform::FileLock folderLock;              // the save directory's lock (.tunro.lock)
  Reconnection reconnection;                  // the server pool's turn (poolReconnection)

  // The converter of the stream's titles, null for the automatic rule.
  const platform::CharsetConverter* charset() const { return titleCharset ? &*titleCharset : nullptr; }
  CueSheet cue;                               // the interval file's cue sheet (cuesheet)
  TitleJudge titleJudge;                      // the title rules' latest verdict
};

// What the title rules of the settings make of the title `asSent` in song mode (in
// interval mode, or without rules, the title as it is, recorded). Asked again for the
// same title it answers from the latest verdict; a new title is judged with the rules'
// bounded search (judgeTitle, timedSearch), a rewrite logged (priority 3), a rule that
// took too long said once (priority 2). The title that comes out is valid UTF-8 without
// controls, as a title as sent is.
TitleVerdict judgeSongTitle(CaptureState& state, const std::string& asSent);

// How the recorder connects: the servers of the pool in turn, the connection options of
// `settings`, each connection counted in the statistics, failures and retries said
// through `notices` (which must outlive the result).
Reconnection poolReconnection(const CommandLine& settings, ConsoleNotices& notices);

// Times of the run, in seconds since the epoch.
extern std::time_t start_time;
extern std::time_t current_time;

// One metadata block as readMeta gives it: `lost` when the connection failed (the
// message logged at priority 1, or 3 for a loss inside the block; nothing logged when
// the read was ended by a stop request); otherwise `text`,
// the block's text up to its first NUL byte, or none for the empty block (length 0).
struct MetaBlock {
  bool lost = false;
  std::optional<std::string> text;
};

// Reads the metadata block that follows a boundary: first from `pending` (bytes read
// already, taken from its front), then from `source` into `buffer`, each read waiting
// at most 10 s and taking up to the whole buffer; what follows the block is left in
// `pending`. Nothing else may point into `buffer` when the block is not all in
// `pending`. The connection is not closed here.
MetaBlock readMeta(ByteSource& source, IcyDemuxer& demux, std::string_view& pending,
                   std::span<char> buffer);

// What the steps of a boundary leave the read to do: go on, drop the rest of the read
// (a new connection replaced the lost one), or end the recording.
enum class Next { Go, Reconnected, End };

// The steps of a metadata boundary, run by splitRead.
class BoundarySteps {
 public:
  virtual ~BoundarySteps() = default;
  // Whether the boundary whose block is whole at the front of `block` (its length byte
  // first) cuts the output: a new song file or interval file.
  virtual bool cuts(std::string_view block) = 0;
  // The boundary's steps; its block is taken from the front of `pending` (the rest of
  // the read) and, when it is not `whole` there, from the connection (readMeta).
  virtual Next run(std::string_view& pending, bool whole) = 0;
  // Whether the audio is handed to audio() piece by piece instead of being gathered:
  // each piece then goes out before anything after it in the read is looked at.
  virtual bool piecewise() const { return false; }
  // One piece of audio, when piecewise(); false when it could not be written.
  virtual bool audio(std::string_view) { return true; }
};

// How the bytes of one read were used up.
enum class ReadEnd { Done, Reconnected, End, WriteFailed };

// Hands the bytes `input` of one read to the demuxer, in stream order: the audio is
// counted in `audioBytes` and gathered in `out` (when a file is open) or handed to
// `steps` when it takes it piece by piece, each boundary handed to `steps`. The gathered audio is written in one gathered write when the read
// is used up, and first before a boundary that must wait for its block or that cuts.
// Done; Reconnected or End when a boundary said so (the audio before it written);
// WriteFailed when the output took fewer bytes than it was given.
ReadEnd splitRead(IcyDemuxer& demux, std::string_view input, AudioOutput& out, BoundarySteps& steps,
                  std::uint64_t& audioBytes);

// The path of the song below its folder (the save directory or incomplete/): the
// pattern of `name` made with its texts, `version` and `extension` (expandNamePattern).
std::string songRelativeName(const SongName& name, int version, std::string_view extension);

// Keeps the longer of the files `pair.temporary` and `pair.kept` under the name
// `pair.kept`; the other one is removed (by bytes; the same length keeps the old file).
// The old file is removed only once the new one is complete, just before the new one
// takes its name. Said in the log; a name that is a link or not a regular file is
// refused (sayRefused) and the files are then left as they are.
void keepLonger(const LargerOfTwo& pair);

// With xingheader: puts the Info or Xing frame (xing.h) of the finished MP3 song file
// `path` before its audio, after its ID3v2 tag, its last `tail` bytes (the ID3v1 tag)
// left out of the frames; every other byte of the file stays as it was. The file is
// written anew beside it (".NAME.xing", made durable) and renamed over it, so that a run
// cut off meanwhile leaves the song as it was. Said in the log (priority 3; a failure at
// priority 1, the song then left as it was); nothing is done for audio that is not Layer
// III or holds no frame.
void addXingFrame(const std::string& path, std::size_t tail);

// After the last song's file is closed at the end of the run (`hadFile`: it was open):
// a file that no audio reached is removed; with existing = larger, the longer of it and
// the file of its name is kept (keepLonger).
void songClosed(CaptureState& state, bool hadFile);

// The name of the one file of a stream without titles, before its number and extension,
// and of the file a song goes into when its own cannot be created: "STATION YYYY-MM-DD
// HH-MM-SS" with the station cleaned for a file name (cleanStationName in `charset`, then
// fileNameCharacters; at most 200 bytes of it, so that the time is never cut) and the
// local time `start`.
std::string stationRecordingTitle(const std::string& station, const std::tm& start,
                                  const platform::CharsetConverter* charset = nullptr);

// The station that names files: its icy-name when the answer has one that cleaning for a
// file name leaves something of, else the host of the connection.
std::string stationForNames(const CaptureState& state);

// The incomplete/ folder of the save directory.
std::string incompleteDirectory(const std::string& saveDirectory);

// The highest song number that the song files of the save directory (which ends with
// '/') and of its incomplete/ folder hold, as `patterns` name them (matchNamePart), the
// files and folders of each pattern's parts looked for to its depth; links are not
// followed. 0 when there is none.
int highestSongNumber(const std::string& saveDirectory, const std::vector<NamePattern>& patterns);

// The song number to go on from at start-up in song mode: the highest that the save
// directory holds (highestSongNumber) for the names the settings give songs (songname,
// and the default names of the one file of a stream without titles), said in the log
// when there is one; 0 when the names hold no number or there is none.
int songNumberToGoOnFrom(const CommandLine& settings);

// With `incomplete` set in song mode: the song being written lost audio (a lost
// connection) or ends unfinished (a stop, a failure). Its file is moved into the
// incomplete/ folder at once, under its name below the save directory (its folders made
// there), and it will get no ID3v1 tag. A name taken there is dealt with by the existing
// rule: the move fails (skip), the next free version (version), or the song waits
// beside it and the longer is kept (larger); the file of its name in the save directory
// stays as it is.
// With `stationFileToo`, the one file of a stream without titles (a file recorded once)
// is moved too.
void songInterrupted(CaptureState& state, bool stationFileToo = false);

// Ends the song being written, as a song change ends it (its tag, the existing rule, an
// empty file removed), with no song after it: the audio goes into no file until the next
// one is opened.
void endSong(CaptureState& state);

// What the title handling makes of a non-empty title at a boundary: an announcement
// (kept for the status), the song playing, a song skipped (skipsongs), or a new song
// (the finished one closed, the next one's file opened). Song files come only in song
// mode; the first title always starts a song.
enum class TitleStep { Announcement, SameSong, SkippedSong, NewSong };
TitleStep titleStep(const CaptureState& state, const CommandLine& settings, const std::string& title);

// The title handling of a boundary with a non-empty newTitle (as sent; it is cleaned
// with stripBadChar here, and nothing is done when that leaves nothing): announcements,
// song changes (skipping, tagging and closing the finished song, opening the next one).
// The song's file is named by the songname pattern, its folders made as needed; a name
// that exists is never written into: the existing rule says whether the song is not
// recorded ("File already exists %s.\n"), goes into "NAME (2).EXT" or the first free
// version, or into "NAME.EXT.part" (or the first free version of it) until it ends,
// when the longer of the two is kept. A name that is no regular file (a link, a folder,
// a FIFO) is refused (sayRefused); with version and larger the next version is taken. A song file that cannot be created (another
// failure than an existing file or a refused link) is said on stderr and in the log,
// and the song goes into the file named by stationRecordingTitle and the local time
// instead, in the save directory (or incomplete/) itself ("Recording into %s
// instead.\n"). On an Ogg stream whose pages have been seen a title splits nothing: it
// begins the song joined in the middle of a logical stream when no song has begun, and
// names the new logical stream held (oggBeginning). `afterGap`: the title is the first
// of a new connection, and a new song it begins lacks its start (it goes into
// incomplete/ as the song joined at start-up does, and its file begins where the
// connection's audio did: AudioOutput::cut at the gap).
void handleTitle(CaptureState& state, bool afterGap = false);

// Whether the audio of a new connection is held until its first metadata block: in song
// mode, on a stream with metadata that is not Ogg, once a song has begun, so that the
// block's title decides which song that audio belongs to.
bool holdsAcrossGap(const CaptureState& state);

// The first block of a new connection whose audio is held (AudioOutput::holdAudio), its
// title in newTitle (or none): a title that begins a new song (titleStep NewSong) starts
// it with the held audio, as a song that lacks its start (handleTitle after a gap); any
// other block (the same song, an announcement, no title, no StreamTitle) lets the held
// audio go on into the song playing, as if nothing had been held, and is then handled as
// usual.
void titleAfterGap(CaptureState& state);

// When a new logical stream of an Ogg stream is looked at: after audio was written, at a
// metadata boundary (after its title handling), at the end of the run.
enum class OggMoment { Audio, Boundary, End };

// Song mode on an Ogg stream: the new logical stream whose audio is held
// (AudioOutput::beginning) begins a song, named "ARTIST - TITLE" after its comment
// header; without those fields, on a stream with metadata, after the title that came
// while it was held or, failing that, the title of the next metadata block or the latest
// one (the stream waits for that block until `when` is Boundary or End); else after the
// station and the local time ("STATION YYYY-MM-DD HH-MM-SS"). The skipsongs and
// usenumbers rules are those of any song; the song begins with the stream's first page,
// so it is set apart in incomplete/ only when pages of it are missing (OggBeginning::lost,
// then songInterrupted as AudioOutput::songLost tells). A stream whose title is that of
// the song a title began before the stream's first page (icySplit) goes on in that
// song's file.
void oggBeginning(CaptureState& state, OggMoment when);

// The levels of MPEG audio frames for the silence search of song cuts, through the
// platform's decoder (platform/platform_decoder.h), loaded at the first call. When it
// cannot be loaded or measures nothing, that is logged (priority 1) and the call gives
// none, after which no cut searches again.
FrameLevels decoderLevels();

// Song mode on a stream without titles: opens the one file named after the station and
// the start of the run (once per run), logging "No titles in this stream: recording
// into one file." (priority 1). Once it is open, its name without number and extension
// is the current title.
void openStationFile(CaptureState& state, const std::string& station);
