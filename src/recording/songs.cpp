// Song files: one file per stream title, tagged when the song ends.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <memory>
#include <utility>

#include "platform/platform.h"
#include "platform/platform_decoder.h"
#include "recording/capture.h"
#include "recording/savefolder.h"
#include "recording/stats.h"
#include "recording/titles.h"
#include "recording/xing.h"
#include "settings/cmdline.h"
#include "stream/http.h"
#include "stream/mynet.h"
#include "support/debug.h"
#include "support/filename.h"
#include "support/id3.h"
#include "support/namepattern.h"
#include "support/tool.h"
#include "support/utf8.h"

namespace {
// The most of a station name that a file name takes, so that the time after it stays.
constexpr std::size_t kStationNameBytes = 200;
}  // namespace

std::string stationRecordingTitle(const std::string& station, const std::tm& start,
                                  const platform::CharsetConverter* charset) {
  char when[64];
  std::snprintf(when, sizeof when, " %04d-%02d-%02d %02d-%02d-%02d", start.tm_year + 1900,
                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
  const std::string name = fileNameCharacters(cleanStationName(station, charset));
  return name.substr(0, utf8CutLength(name, kStationNameBytes)) + when;
}

std::string stationForNames(const CaptureState& state) {
  const StreamInfo& info = *state.stream.info;
  // A name that cleaning leaves empty names nothing: the host does.
  const bool named =
      info.has_name && !fileNameCharacters(cleanStationName(info.name, state.charset())).empty();
  return named ? info.name : currentServer().host;
}

std::string songRelativeName(const SongName& name, int version, std::string_view extension) {
  // The pattern's folders joined the platform's way; no title holds a '/' or a '\\'.
  return platform::nativePath(expandNamePattern(name.pattern, name.values, extension, version));
}

namespace {

// The pieces in which a song file is read back for its Xing frame.
constexpr std::size_t kXingPiece = 1 << 16;

// Reads all of the regular file `path` (never through a link) in pieces, handing each
// to `take` with its offset; false when it cannot be opened or read.
bool readPieces(const std::string& path, const std::function<void(std::uint64_t, std::span<const unsigned char>)>& take) {
  platform::Refusal refused = platform::Refusal::None;
  const platform::FileDescriptor fd = platform::openFile(path, platform::OpenMode::Read, &refused);
  if (!fd.valid()) return false;
  std::vector<unsigned char> piece(kXingPiece);
  std::uint64_t at = 0;
  for (;;) {
    const std::int64_t n = platform::readSome(fd, piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) return true;
    take(at, std::span<const unsigned char>(piece.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void addXingFrame(const std::string& path, std::size_t tail) {
  const std::optional<std::uint64_t> size = platform::fileSize(path);
  if (!size || *size <= tail) return;
  const std::uint64_t audioEnd = *size - tail;
  // The scan: the audio from the end of the ID3v2 tag to the ID3v1 tag.
  std::uint64_t start = 0;
  MpegFrameScanner scanner;
  const bool read = readPieces(path, [&](std::uint64_t at, std::span<const unsigned char> piece) {
    if (at == 0) start = std::min<std::uint64_t>(id3v2Length(piece), audioEnd);
    const std::uint64_t from = std::max(at, start);
    const std::uint64_t to = std::min(at + piece.size(), audioEnd);
    if (from < to) scanner.feed(piece.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
  });
  scanner.finish();
  const std::vector<unsigned char> frame = read ? xingFrame(scanner.frames()) : std::vector<unsigned char>();
  if (frame.empty()) {
    if (!read) {
      const platform::SystemError err = platform::lastError();
      _DEBUG(__LINE__, "tunro", 1, "Unable to read %s for its Xing header: %s\n", path.c_str(), err.text.c_str());
    }
    return;
  }
  // A new file beside it, renamed over it once whole: a run cut off meanwhile leaves the
  // song as it was. One left by such a run is ours to replace (a link is never removed).
  const std::size_t slash = path.find_last_of(std::string("/") + platform::pathSeparator());
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string temporary = folder + "." + path.substr(folder.size()) + ".xing";
  platform::Refusal refused = platform::Refusal::None;
  platform::FileDescriptor out = platform::openFile(temporary, platform::OpenMode::CreateExclusive, &refused);
  if (!out.valid() && refused == platform::Refusal::None && platform::lastError().alreadyExists &&
      platform::removeFile(temporary))
    out = platform::openFile(temporary, platform::OpenMode::CreateExclusive, &refused);
  if (!out.valid()) {
    if (refused != platform::Refusal::None) {
      sayRefused(temporary, refused);
      return;
    }
    const platform::SystemError err = platform::lastError();
    _DEBUG(__LINE__, "tunro", 1, "Unable to create %s: %s\n", temporary.c_str(), err.text.c_str());
    return;
  }
  bool ok = true;
  const bool copied = readPieces(path, [&](std::uint64_t at, std::span<const unsigned char> piece) {
    if (!ok) return;
    // The frame goes where the audio starts; every byte of the file stays as it was.
    const std::uint64_t end = at + piece.size();
    if (start >= at && start < end) {
      const auto before = static_cast<std::size_t>(start - at);
      ok = platform::writeAll(out, piece.data(), before) && platform::writeAll(out, frame.data(), frame.size()) &&
           platform::writeAll(out, piece.data() + before, piece.size() - before);
    } else {
      ok = platform::writeAll(out, piece.data(), piece.size());
    }
  });
  ok = ok && copied && platform::syncFile(out);
  const platform::SystemError err = platform::lastError();
  out.close();
  if (!ok || !platform::replaceFile(temporary, path)) {
    _DEBUG(__LINE__, "tunro", 1, "Unable to add the Xing header to %s: %s\n", path.c_str(),
           (ok ? platform::lastError() : err).text.c_str());
    platform::removeFile(temporary);
    return;
  }
  _DEBUG(__LINE__, "tunro", 3, "%s header added to %s (%llu frames).\n", scanner.frames().sameBitrate() ? "Info" : "Xing",
         path.c_str(), static_cast<unsigned long long>(scanner.frames().count()));
}

namespace {

// The most versions of one name tried: "NAME (999).EXT" is the last.
constexpr int kMostVersions = 999;

// Removes the song file `path`, which Tunro made, when no byte reached it: an empty
// file of that name would only stand in the way of a later song of that title. True
// when it was removed.
bool removeIfEmpty(const std::string& path) {
  if (path.empty() || platform::fileSize(path) != std::optional<std::uint64_t>(0)) return false;
  if (!platform::removeFile(path)) return false;
  _DEBUG(__LINE__, "tunro", 3, "Removed %s: no audio reached it.\n", path.c_str());
  return true;
}

// What the finished song's file gets when it is closed: its ID3v1 tag for MP3 streams,
// unless it is an incomplete song; then, when it was written beside a file of its name,
// the longer of the two is kept. A file that no audio reached is removed instead.
AudioOutput::Ending songEnding(CaptureState& state) {
  AudioOutput::Ending ending;
  std::optional<LargerOfTwo> larger = std::exchange(state.larger, std::nullopt);
  std::string path = state.outputFile.currentOpen() ? state.songPath : std::string();
  if (larger || !path.empty())
    ending.closed = [path = std::move(path), larger = std::move(larger)] {
      if (!removeIfEmpty(path) && larger) keepLonger(*larger);
    };
  // The one file of a stream without titles has no song to name in a tag.
  if (state.songIncomplete || state.stationFile || !state.stream.format.id3Tag) return ending;
  const std::optional<CurrentSong> song = getCurrentSong(state.currentTitleAsSent);
  const auto tag = GetId3v1(song ? song->title : std::nullopt,
                            song ? song->artist : std::nullopt,
                            stationNameAsSent(state.stream.info->name, state.charset()), cmdLine->id3v2 != 0);
  ending.tail.assign(tag.begin(), tag.end());
  // A song that got its file and ends whole: players learn its length from its first frame.
  if (cmdLine->xingHeader != 0 && state.outputFile.currentOpen() && !state.songPath.empty())
    ending.closed = [path = state.songPath, tail = ending.tail.size(), then = std::move(ending.closed)] {
      addXingFrame(path, tail);
      if (then) then();
    };
  return ending;
}

// The ID3v2 tag of a song file: the title (as sent) split without a length limit, the
// station as album, the number when files are numbered, and the whole title.
std::vector<unsigned char> songId3v2(const CaptureState& state, const std::string& title) {
  const std::optional<CurrentSong> song =
      splitStreamTitle(title, std::numeric_limits<std::size_t>::max());
  Id3v2Texts texts;
  texts.title = song->title;
  texts.artist = song->artist;
  texts.album = stationNameAsSent(state.stream.info->name, state.charset());
  if (cmdLine->useNumbers != 0) texts.track = std::to_string(state.songNumber);
  texts.streamTitle = title;
  return GetId3v2(texts);
}

bool usesToken(const NamePattern& pattern, NamePiece::Kind kind) {
  for (const auto& part : pattern.parts)
    for (const NamePiece& piece : part)
      if (piece.kind == kind) return true;
  return false;
}

// How the song `title` (getTitle's form; `asSent` for the artist and title, split as
// for the tags) is named by `pattern`, which was checked at start-up.
SongName songNaming(const CaptureState& state, const std::string& title, const std::string& asSent,
                    const std::string& pattern) {
  std::string error;
  SongName name;
  name.pattern = parseNamePattern(pattern, error).value_or(NamePattern{{{{NamePiece::Kind::WholeTitle, ""}}}});
  NameValues& v = name.values;
  v.wholeTitle = title;
  v.number = state.songNumber;
  using Kind = NamePiece::Kind;
  if (usesToken(name.pattern, Kind::Artist) || usesToken(name.pattern, Kind::Title)) {
    const std::optional<CurrentSong> song = splitStreamTitle(asSent, std::numeric_limits<std::size_t>::max());
    v.artist = song->artist.value_or("");
    v.title = song->title.value_or("");
    // A title without a separator is all title (its tag holds it as the artist): it has
    // no artist to name a folder.
    if (!song->title && v.artist == asSent) std::swap(v.artist, v.title);
  }
  if (usesToken(name.pattern, Kind::Station)) v.station = cleanStationName(stationForNames(state), state.charset());
  std::tm began{};
  const bool timed = usesToken(name.pattern, Kind::Date) || usesToken(name.pattern, Kind::Hour) ||
                     usesToken(name.pattern, Kind::Minute);
  if (timed && platform::localTime(platform::now(), began)) {
    v.year = began.tm_year + 1900;
    v.month = began.tm_mon + 1;
    v.day = began.tm_mday;
    v.hour = began.tm_hour;
    v.minute = began.tm_min;
  }
  return name;
}

// What came of putting a song's file under a name.
enum class Outcome { Done, Exists, Refused, Failed };

// Tries the versions 1 to `most` of a name (`path` makes each) with `take` while they
// exist (and, with `pastRefused`, while they are refused: a link, a folder or another
// name that is not a regular file is in the way); the last name tried and what came of it.
std::pair<std::string, Outcome> takeFirstFree(const std::function<std::string(int)>& path, int most,
                                              const std::function<Outcome(const std::string&)>& take,
                                              bool pastExisting = true, bool pastRefused = false) {
  std::pair<std::string, Outcome> result{"", Outcome::Exists};
  const auto goOn = [&](Outcome o) {
    return (o == Outcome::Exists && pastExisting) || (o == Outcome::Refused && pastRefused);
  };
  for (int version = 1; version <= most && (version == 1 || goOn(result.second)); ++version) {
    result.first = path(version);
    result.second = take(result.first);
  }
  return result;
}

// Creates the file of the song named `name` below `base`, never over an existing file
// nor through a link, as the existing rule says (settings.existing); `path` receives
// the name of the file, or of the one that failed. The error of a failed creation is in
// `error`. Says what came of it, but for a failed creation.
std::pair<OutputFile, Outcome> createSongFile(CaptureState& state, const std::string& base,
                                              const SongName& name, std::string& path,
                                              platform::SystemError& error) {
  const CommandLine& settings = *cmdLine;
  OutputFile file;
  platform::Refusal refused = platform::Refusal::None;
  bool folderRefused = false;
  const std::string first = base + songRelativeName(name, 1, state.extension);
  path = first;
  if (!makeFolders(base, first.substr(base.size()), folderRefused)) {
    error = {};
    return {OutputFile(), folderRefused ? Outcome::Refused : Outcome::Failed};
  }
  const auto create = [&](const std::string& candidate) {
    file = OutputFile::createExclusive(candidate, &refused);
    if (file.isOpen()) return Outcome::Done;
    error = platform::lastError();
    if (refused != platform::Refusal::None) {
      // A link of that name is never followed.
      sayRefused(candidate, refused);
      return Outcome::Refused;
    }
    return error.alreadyExists ? Outcome::Exists : Outcome::Failed;
  };
  const auto named = [&](std::string extension) {
    return [&, extension](int version) {
      return version == 1 && extension == state.extension ? first : base + songRelativeName(name, version, extension);
    };
  };
  // With version and larger, a name in the way that is no file (a link, a folder, a
  // FIFO) gives way to the next version, so that the song is recorded all the same.
  const bool version = settings.existing == ExistingRule::Version;
  const bool pastRefused = settings.existing != ExistingRule::Skip;
  const int most = pastRefused ? kMostVersions : 1;
  Outcome outcome;
  std::tie(path, outcome) = takeFirstFree(named(state.extension), most, create, version, pastRefused);
  if (outcome == Outcome::Done && settings.existing == ExistingRule::Version) {
    if (path != first)
      _DEBUG(__LINE__, "tunro", 3, "File already exists %s: recording into %s.\n", first.c_str(), path.c_str());
  }
  if (outcome == Outcome::Exists && settings.existing == ExistingRule::Larger) {
    const std::string kept = path;
    // A temporary file of that name left by a run that was cut off is never touched.
    std::tie(path, outcome) = takeFirstFree(named(state.extension + ".part"), kMostVersions, create, true, true);
    if (outcome == Outcome::Done) {
      _DEBUG(__LINE__, "tunro", 3, "File already exists %s: recording into %s, the longer of the two is kept.\n",
             kept.c_str(), path.c_str());
      state.larger = LargerOfTwo{path, kept};
    }
  }
  switch (outcome) {
    case Outcome::Done:
      _DEBUG(__LINE__, "tunro", 3, "New file opened: %s\n", path.c_str());
      break;
    case Outcome::Refused:
      // Said already: that song is not recorded, as for a file that exists.
      break;
    case Outcome::Exists:
      // Never truncated, never appended to: that song is not recorded.
      _DEBUG(__LINE__, "tunro", 3, "File already exists %s.\n", path.c_str());
      break;
    case Outcome::Failed:
      break;
  }
  return {std::move(file), outcome};
}

void sayCreateFailed(const std::string& path, const platform::SystemError& error) {
  if (error.code == 0) return;  // a folder that could not be made: said already
  _DEBUG(__LINE__, "tunro", 1, "Unable to create %s: %s\n", path.c_str(), error.text.c_str());
  std::fprintf(stderr, "Unable to create %s: %s\n", path.c_str(), error.text.c_str());
}

// Creates the file of the song `title` (getTitle's form; `asSent` for its tag and name);
// in the incomplete/ folder when it is the song joined at start-up and incomplete songs
// are set apart. The one file of a stream without titles (`stationFile`) gets no ID3v2
// tag. When the song's name cannot be created (a disk that refuses it, a path too
// long), the song goes into a file named after the station and the time, in that
// folder itself.
OutputFile openSong(CaptureState& state, const std::string& title, const std::string& asSent,
                    bool joined, bool stationFile) {
  const CommandLine& settings = *cmdLine;
  const bool apart = settings.incomplete != 0 && joined;
  const std::string directory =
      apart ? incompleteDirectory(settings.saveDirectory) : settings.saveDirectory;
  // The one file of a stream without titles keeps the name it has always had.
  const std::string pattern = settings.songName.empty() || stationFile
                                  ? defaultSongName(settings.useNumbers != 0)
                                  : settings.songName;
  state.songName = songNaming(state, title, asSent, pattern);
  state.songIncomplete = apart;
  state.larger.reset();
  if (!holdSaveDirectory(state.folderLock, settings.saveDirectory)) return OutputFile();
  if (apart && !restoreDirectory(directory)) return OutputFile();
  std::string path;
  platform::SystemError error;
  auto [file, outcome] = createSongFile(state, directory, state.songName, path, error);
  std::tm now{};
  if (outcome == Outcome::Failed) sayCreateFailed(path, error);
  if (outcome == Outcome::Failed && !stationFile && platform::localTime(platform::now(), now)) {
    const SongName fallback =
        songNaming(state, stationRecordingTitle(stationForNames(state), now, state.charset()), asSent, "%t");
    std::tie(file, outcome) = createSongFile(state, directory, fallback, path, error);
    if (outcome == Outcome::Done) {
      _DEBUG(__LINE__, "tunro", 1, "Recording into %s instead.\n", path.c_str());
      std::fprintf(stderr, "Recording into %s instead.\n", path.c_str());
      state.songName = fallback;
    } else if (outcome == Outcome::Failed) {
      sayCreateFailed(path, error);
    }
  }
  state.songPath = path;
  if (file.isOpen() && settings.id3v2 != 0 && !apart && !stationFile && state.stream.format.id3Tag) {
    const std::vector<unsigned char> tag = songId3v2(state, asSent);
    file.writeTag(tag.data(), tag.size());  // a lost tag costs only the tag
  }
  return std::move(file);
}

// What the tuning of song cuts cannot do on this stream, said once in the log: search a
// stream that is no MPEG audio, or move the cuts of one whose rate is not known.
void noteSplitLimits(CaptureState& state) {
  const CommandLine& settings = *cmdLine;
  const StreamReader& stream = state.stream;
  if (settings.splitSilence > 0 && stream.format.frames != FrameKind::Mpeg && !state.silenceNoted) {
    state.silenceNoted = true;
    _DEBUG(__LINE__, "tunro", 2, "No silence search in this stream (%s): song cuts fall as with cutonframes.\n",
           cleanServerText(stream.info->content_type).c_str());
  }
  if (settings.splitOffset != 0 && !stream.format.frames && stream.info->bitrate <= 0 && !state.offsetNoted) {
    state.offsetNoted = true;
    _DEBUG(__LINE__, "tunro", 2, "No bitrate for this stream: splitoffset cannot move its song cuts.\n");
  }
}

// True when the two titles agree over the length of the shorter one.
bool sameSong(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

// A song change to `title`: skipped while skipsongs lasts; else the finished song's file
// ended (its tag) and the new one's opened, or none when the title rules do not record
// it (`verdict`): such a title is not counted as a song. `atGap`: the new song begins
// where a new connection's audio began. True when the cut was made.
bool changeSong(CaptureState& state, const std::string& title, const std::string& asSent, bool joined,
                const TitleVerdict& verdict, bool atGap = false) {
  CommandLine& settings = *cmdLine;
  // A title the rules do not record is no song: it leaves skipsongs as it is.
  if (settings.skipSongs > 0 && verdict.record) {
    --settings.skipSongs;
    _DEBUG(__LINE__, "tunro", 3, "Skipping song `%s' (left %d songs to skip)\n", title.c_str(),
           settings.skipSongs);
    return false;
  }
  AudioOutput::Ending ending = songEnding(state);
  OutputFile next;
  if (verdict.record) {
    ++tunroStats.songsPlayed;
    ++state.songNumber;
    next = openSong(state, title, asSent, joined, false);
  } else {
    if (verdict.skippedBy != 0)
      _DEBUG(__LINE__, "tunro", 3, "Not recording `%s': skip rule at line %d of %s.\n", asSent.c_str(),
             verdict.skippedBy, settings.titleRulesFile.c_str());
    else
      _DEBUG(__LINE__, "tunro", 3, "Not recording `%s': no keep rule of %s matches it.\n", asSent.c_str(),
             settings.titleRulesFile.c_str());
    // Its audio goes nowhere: nothing of the song before is carried over to it.
    state.songPath.clear();
    state.songIncomplete = false;
    state.larger.reset();
  }
  state.stationFile = false;
  // The silence search cuts on frames too, and where it cannot search it cuts as
  // cutonframes does.
  const std::optional<FrameKind> frames =
      settings.cutOnFrames != 0 || settings.splitSilence > 0 ? state.stream.format.frames : std::nullopt;
  noteSplitLimits(state);
  state.outputFile.cut(std::move(ending), std::move(next), frames, atGap);
  return true;
}

}  // namespace

TitleVerdict judgeSongTitle(CaptureState& state, const std::string& asSent) {
  const CommandLine& settings = *cmdLine;
  TitleJudge& judge = state.titleJudge;
  if (settings.mavoMode != 0 || settings.titleRules.rules.empty()) {
    TitleVerdict as;
    as.title = asSent;
    return as;
  }
  if (judge.judged == asSent) return judge.verdict;
  const auto bounded = [](const TitleRule& rule, const std::string& title, RuleGroups& groups) {
    return timedSearch(rule, title, groups);
  };
  const auto slow = [&](const TitleRule& rule) {
    _DEBUG(__LINE__, "tunro", 2, "The rule at line %d of %s took longer than %lld ms on `%s': left out from now on.\n",
           rule.line, settings.titleRulesFile.c_str(), static_cast<long long>(kRuleTimeLimit.count()),
           asSent.c_str());
  };
  TitleVerdict verdict = judgeTitle(settings.titleRules, asSent, bounded, judge.slow, slow);
  if (!verdict.rewrittenBy.empty()) {
    // A replacement is the user's text, its groups cut anywhere: made a title as sent again.
    verdict.title = stripControls(skipToLetterOrDigit(titleToUtf8(verdict.title)));
    _DEBUG(__LINE__, "tunro", 3, "Title `%s' rewritten as `%s' (line %d of %s).\n", asSent.c_str(),
           verdict.title.c_str(), verdict.rewrittenBy.back(), settings.titleRulesFile.c_str());
  }
  judge.judged = asSent;
  judge.verdict = verdict;
  return verdict;
}

std::string incompleteDirectory(const std::string& saveDirectory) {
  return saveDirectory + "incomplete" + platform::pathSeparator();
}

namespace {

// The highest number that the names below `folder` hold for the parts of `pattern` from
// `part` on, into `highest`.
void highestNumberBelow(const std::string& folder, const NamePattern& pattern, std::size_t part, int& highest) {
  const std::optional<std::vector<std::string>> names = platform::folderEntries(folder);
  if (!names) return;
  const bool file = part + 1 == pattern.parts.size();
  for (const std::string& name : *names) {
    const platform::EntryKind kind = platform::entryKind(folder + name);
    if (kind != (file ? platform::EntryKind::File : platform::EntryKind::Folder)) continue;
    const NamePartMatch match = matchNamePart(pattern, part, name);
    if (!match.matches) continue;
    if (match.number) highest = std::max(highest, *match.number);
    if (!file) highestNumberBelow(folder + name + "/", pattern, part + 1, highest);
  }
}

}  // namespace

int highestSongNumber(const std::string& saveDirectory, const std::vector<NamePattern>& patterns) {
  int highest = 0;
  for (const NamePattern& pattern : patterns) {
    if (!hasNumber(pattern)) continue;
    for (const std::string& folder : {saveDirectory, incompleteDirectory(saveDirectory)})
      highestNumberBelow(folder, pattern, 0, highest);
  }
  return highest;
}

int songNumberToGoOnFrom(const CommandLine& settings) {
  std::vector<NamePattern> patterns;
  std::string error;
  for (const std::string& text : {settings.songName, defaultSongName(settings.useNumbers != 0)})
    if (std::optional<NamePattern> pattern = text.empty() ? std::nullopt : parseNamePattern(text, error))
      patterns.push_back(std::move(*pattern));
  const int highest = highestSongNumber(settings.saveDirectory, patterns);
  if (highest > 0)
    _DEBUG(__LINE__, "tunro", 3, "Song numbers go on after %.4d, the highest found in %s.\n", highest,
           settings.saveDirectory.c_str());
  return highest;
}

void endSong(CaptureState& state) {
  state.outputFile.cut(songEnding(state), OutputFile(), std::nullopt);
  state.stationFile = false;
}

void songInterrupted(CaptureState& state, bool stationFileToo) {
  const CommandLine& settings = *cmdLine;
  // An Ogg song whose logical stream is in its file from its first page to its last is
  // whole, whatever comes after it.
  if (settings.incomplete == 0 || settings.mavoMode != 0 || state.songIncomplete ||
      (state.stationFile && !stationFileToo) || !state.outputFile.currentOpen() || state.outputFile.songWhole())
    return;
  const std::string folder = incompleteDirectory(settings.saveDirectory);
  // The folder may have gone with a save directory removed while recording.
  if (!restoreDirectory(folder)) return;
  bool refused = false;
  if (!makeFolders(folder, songRelativeName(state.songName, 1, state.extension), refused)) return;
  const std::string from = state.songPath;
  platform::SystemError error;
  const auto move = [&](const std::string& to) {
    if (platform::renameNoReplace(from, to)) return Outcome::Done;
    error = platform::lastError();
    return error.alreadyExists ? Outcome::Exists : Outcome::Failed;
  };
  const auto named = [&](std::string extension) {
    return [&, extension](int version) { return folder + songRelativeName(state.songName, version, extension); };
  };
  const int most = settings.existing == ExistingRule::Version ? kMostVersions : 1;
  auto [target, outcome] = takeFirstFree(named(state.extension), most, move);
  std::optional<LargerOfTwo> larger;
  if (outcome == Outcome::Exists && settings.existing == ExistingRule::Larger) {
    larger = LargerOfTwo{"", target};
    std::tie(target, outcome) = takeFirstFree(named(state.extension + ".part"), kMostVersions, move);
  }
  if (outcome != Outcome::Done) {
    _DEBUG(__LINE__, "tunro", 1, "Unable to move %s to %s: %s\n", from.c_str(), target.c_str(),
           error.text.c_str());
    return;
  }
  _DEBUG(__LINE__, "tunro", 3, "Moved %s to %s\n", from.c_str(), target.c_str());
  state.songPath = target;
  state.songIncomplete = true;
  // The file of its name in the save directory, if any, is no longer its concern.
  state.larger.reset();
  if (larger) {
    larger->temporary = target;
    state.larger = std::move(larger);
  }
}

void keepLonger(const LargerOfTwo& pair) {
  const auto bytes = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  const std::optional<std::uint64_t> fresh = platform::fileSize(pair.temporary);
  const platform::EntryKind kind = platform::entryKind(pair.kept);
  if (!fresh) {
    _DEBUG(__LINE__, "tunro", 1, "Unable to read the size of %s: it is left as it is.\n", pair.temporary.c_str());
    return;
  }
  if (kind != platform::EntryKind::Missing && kind != platform::EntryKind::File) {
    sayRefused(pair.kept, kind == platform::EntryKind::Link ? platform::Refusal::Link : platform::Refusal::NotRegular);
    return;
  }
  const std::optional<std::uint64_t> old = platform::fileSize(pair.kept);
  if (old && *fresh <= *old) {
    if (!platform::removeFile(pair.temporary)) {
      const platform::SystemError err = platform::lastError();
      _DEBUG(__LINE__, "tunro", 1, "Unable to remove %s: %s\n", pair.temporary.c_str(), err.text.c_str());
      return;
    }
    _DEBUG(__LINE__, "tunro", 3, "Kept %s (%llu bytes): the new recording was not longer (%llu bytes).\n",
           pair.kept.c_str(), bytes(*old), bytes(*fresh));
    return;
  }
  // The new recording is complete: only now does the old file go.
  if (old && !platform::removeFile(pair.kept)) {
    const platform::SystemError err = platform::lastError();
    _DEBUG(__LINE__, "tunro", 1, "Unable to remove %s: %s; the new recording stays in %s\n", pair.kept.c_str(),
           err.text.c_str(), pair.temporary.c_str());
    return;
  }
  if (!platform::renameNoReplace(pair.temporary, pair.kept)) {
    const platform::SystemError err = platform::lastError();
    _DEBUG(__LINE__, "tunro", 1, "Unable to move %s to %s: %s\n", pair.temporary.c_str(), pair.kept.c_str(),
           err.text.c_str());
    return;
  }
  _DEBUG(__LINE__, "tunro", 3, "Kept the new recording in %s (%llu bytes; the old file had %llu).\n",
         pair.kept.c_str(), bytes(*fresh), bytes(old.value_or(0)));
}

void songClosed(CaptureState& state, bool hadFile) {
  std::optional<LargerOfTwo> larger = std::exchange(state.larger, std::nullopt);
  if (hadFile && removeIfEmpty(state.songPath)) return;
  if (larger) keepLonger(*larger);
}

TitleStep titleStep(const CaptureState& state, const CommandLine& settings, const std::string& title) {
  if (title.find(settings.nextTitle) != std::string::npos) return TitleStep::Announcement;
  // The first title always starts a song: before it, the current title is only the
  // placeholder (or the name of a station file), which a title may begin like.
  if ((!state.joinedSong && sameSong(title, state.currentTitle)) || settings.mavoMode != 0)
    return TitleStep::SameSong;
  return settings.skipSongs > 0 ? TitleStep::SkippedSong : TitleStep::NewSong;
}

void handleTitle(CaptureState& state, bool afterGap) {
  CommandLine& settings = *cmdLine;
  const TitleVerdict verdict = judgeSongTitle(state, *state.newTitle);
  state.newTitle.reset();
  std::string asSent = verdict.title;
  std::string title = stripBadChar(asSent);
  if (title.empty()) return;  // nothing left to tell a song by

  const TitleStep step = titleStep(state, settings, title);
  if (step == TitleStep::Announcement) {
    state.announcedTitle = std::move(title);
    return;
  }
  if (settings.mavoMode != 0 && settings.cueSheet != 0) state.cue.title(asSent, platform::now());
  const AudioOutput& out = state.outputFile;
  if (settings.mavoMode == 0 && out.oggPages()) {
    // The logical streams alone split an Ogg stream: a title only names one whose
    // comment header has no title, and begins the song joined in the middle of a logical
    // stream (before any other song).
    state.icyTitle = title;
    if (out.holding()) {
      state.icyForBeginning = std::move(title);
      return;
    }
    if (!state.joinedSong) return;
  }
  if (step != TitleStep::SameSong) {
    // A song that began during an outage lacks its start, as the one joined at start-up.
    const bool joined = std::exchange(state.joinedSong, false) || afterGap;
    // Before the first page of an Ogg stream a title splits as on any stream (its bytes
    // may be no pages): the logical stream that begins next may be the song it names.
    if (changeSong(state, title, asSent, joined, verdict, afterGap) && state.stream.format.ogg) state.icySplit = true;
  }
  state.currentTitle = std::move(title);
  state.currentTitleAsSent = std::move(asSent);
}

bool holdsAcrossGap(const CaptureState& state) {
  const StreamReader& stream = state.stream;
  return cmdLine->mavoMode == 0 && stream.format.titlesInBand && !stream.format.ogg && !state.joinedSong;
}

void titleAfterGap(CaptureState& state) {
  const bool titled = state.newTitle && !state.newTitle->empty();
  // The title that handleTitle will take: as the title rules leave it.
  const std::string title = titled ? stripBadChar(judgeSongTitle(state, *state.newTitle).title) : std::string();
  const bool newSong = !title.empty() && titleStep(state, *cmdLine, title) == TitleStep::NewSong;
  // The same song goes on: what came before the block is the rest of it, as ever.
  if (!newSong) state.outputFile.releaseAudio();
  if (titled) handleTitle(state, newSong);
  // Another song: it began in the outage, and its file begins with what came.
  state.outputFile.releaseAudio();
}

void oggBeginning(CaptureState& state, OggMoment when) {
  AudioOutput& out = state.outputFile;
  const OggBeginning* beginning = out.beginning(when == OggMoment::End);
  if (beginning == nullptr) return;
  std::optional<std::string> title = oggStreamTitle(beginning->comments);
  if (!title && state.stream.format.titlesInBand) {
    if (state.icyForBeginning)
      title = state.icyForBeginning;
    else if (when == OggMoment::Audio)
      return;  // the next metadata block may name it
    else
      title = state.icyTitle;
  }
  state.icyForBeginning.reset();
  if (std::exchange(state.icySplit, false) && title && sameSong(*title, state.currentTitle)) {
    out.release();  // it goes on in the file that its title began
    return;
  }
  if (!title || title->empty()) {
    std::tm now{};
    title = platform::localTime(platform::now(), now)
                ? stationRecordingTitle(stationForNames(state), now, state.charset())
                : cleanStationName(stationForNames(state), state.charset());
  }
  const TitleVerdict verdict = judgeSongTitle(state, *title);
  if (!verdict.title.empty()) title = verdict.title;
  // The song begins with its first page, whenever it began: it is set apart when pages
  // of it are missing, now or later (songInterrupted).
  state.joinedSong = false;
  // Skipped (skipsongs): the song before ends all the same.
  if (!changeSong(state, *title, *title, beginning->lost, verdict)) out.cut(songEnding(state), OutputFile(), std::nullopt);
  state.currentTitleAsSent = *title;  // Ogg files carry their own comments: no tag is made of it
  state.currentTitle = std::move(*title);
}

FrameLevels decoderLevels() {
  struct Decoder {
    bool tried = false;
    std::optional<platform::Mp3Decoder> loaded;
  };
  auto decoder = std::make_shared<Decoder>();
  return [decoder](std::span<const unsigned char> frames, std::size_t count) -> std::optional<std::vector<double>> {
    std::string error;
    if (!decoder->tried) {
      decoder->tried = true;
      decoder->loaded = platform::Mp3Decoder::load(error);
      if (!decoder->loaded) {
        _DEBUG(__LINE__, "tunro", 1, "No silence search: %s. Song cuts fall as with cutonframes.\n", error.c_str());
        return std::nullopt;
      }
    }
    if (!decoder->loaded) return std::nullopt;
    std::optional<std::vector<double>> levels = decoder->loaded->frameLevels(frames, count, error);
    if (!levels) _DEBUG(__LINE__, "tunro", 1, "No silence search: %s. Song cuts fall as with cutonframes.\n", error.c_str());
    return levels;
  };
}

void openStationFile(CaptureState& state, const std::string& station) {
  if (state.stationFileTried) return;
  state.stationFileTried = true;
  _DEBUG(__LINE__, "tunro", 1, "No titles in this stream: recording into one file.\n");
  std::tm start{};
  if (!platform::localTime(start_time, start)) return;
  ++state.songNumber;
  std::string title = stationRecordingTitle(station, start, state.charset());
  OutputFile file = openSong(state, title, title, false, true);
  state.stationFile = file.isOpen();
  // What the front-end shows as the title: the file being recorded.
  if (state.stationFile) state.currentTitle = std::move(title);
  state.outputFile.cut({}, std::move(file), std::nullopt);
}
