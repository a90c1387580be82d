// The boundary between the recorder and its MP3 decoder module (tunro-mpg123.so), the one
// part of the program that links libmpg123. The module is loaded at the first song cut
// that searches for silence, so that a recording without that search never maps
// libmpg123.
//
// The module exports one C function, tunro_mp3_interface, that returns a table of plain
// C function pointers and the version of this interface: the recorder refuses a table of
// another version. Only C types cross the boundary (the module has no C++ runtime of its
// own); reasons come back as one line of text in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Raised whenever a function, an argument or the meaning of a result changes.
inline constexpr std::uint32_t kTunroMp3InterfaceVersion = 1;

// The name of the exported function, of type TunroMp3Entry.
inline constexpr char kTunroMp3EntryName[] = "tunro_mp3_interface";

struct TunroMp3Interface {
  std::uint32_t version;  // kTunroMp3InterfaceVersion of the module's build
  // Decodes `size` bytes of consecutive MPEG audio frames (the first header at data[0])
  // and stores in levels[i], for each of the first `count` frames, the mean square of
  // its samples (every channel; full scale is 1), or -1 for a frame that gave no
  // samples. 0 on success; -1 with the reason when no decoder could be made.
  int (*frameLevels)(const unsigned char* data, std::size_t size, double* levels, std::size_t count,
                     char* reason, std::size_t reasonSize);
};

using TunroMp3Entry = const TunroMp3Interface* (*)();

// The module's one export (defined in the module only; the recorder finds it by name).
const TunroMp3Interface* tunro_mp3_interface();

}  // extern "C"
