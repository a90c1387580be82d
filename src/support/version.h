// The program's name, version and its maker's web address.
#pragma once

// What -V prints and what the request's User-Agent line carries.
inline constexpr const char* kVersion = "Tunro/1.5";

// The maker's web address: in the usage text, the ID3v1 comment ("by Tunro " followed
// by these 21 characters fills the 30-byte field) and the header of written configurations.
inline constexpr const char* kMakerAddress = "https://tunro.example";
static_assert(sizeof("https://tunro.example") - 1 == 21);
