// Playlist links: the answers of stations published as .pls or .m3u files, which name
// the stream URLs instead of carrying the stream. Pure functions over the header values
// and the bytes of the body; the connection code reads the body and tries the entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The most bytes of a playlist that are read; the rest is not looked at.
inline constexpr std::size_t kMaxPlaylistBytes = 64 * 1024;
// How deep playlists may name playlists: a playlist reached from a playlist is the last.
inline constexpr int kMaxPlaylistDepth = 2;
// The most playlist entries one connection attempt tries, in playlist order, the entries
// of the playlists they lead to included; the others are left for the next attempt.
inline constexpr std::size_t kMaxPlaylistTries = 10;

enum class AnswerKind {
  Stream,         // audio: record it
  Playlist,       // a playlist by its content type or its mount point (.pls, .m3u, .m3u8)
  MaybePlaylist,  // a text or untyped answer: a playlist when its body starts like one
};

// What an answer of content type `contentType` (parameters and ASCII case ignored) for
// `mount` (the query ignored) is. Playlist types: audio/x-scpls, audio/x-mpegurl,
// audio/mpegurl, application/x-mpegurl, application/vnd.apple.mpegurl. Text types
// (text/...) and application/octet-stream may be. Everything else is a stream.
AnswerKind classifyAnswer(std::string_view contentType, std::string_view mount);

// True when `head`, the first bytes of a body, starts as a playlist: "[playlist]" (any
// case) or "#EXTM3U", after a UTF-8 byte-order mark and white space.
bool startsLikePlaylist(std::string_view head);

struct PlaylistEntries {
  std::vector<std::string> urls;  // http:// and https:// entries, in playlist order
  bool hls = false;               // an HLS playlist (#EXT-X- lines): not an ICY stream
};

// The entries of a playlist body. A .pls body ("[playlist]" or FileN= lines) gives the
// FileN= values in the order of N; an .m3u body gives its lines that are not comments
// ('#'). Lines end at LF (a CR before it dropped); entries are trimmed of white space;
// entries of other schemes, and entries with a space or a control character, are
// left out. An HLS playlist gives no entry and hls true.
PlaylistEntries parsePlaylist(std::string_view body);
