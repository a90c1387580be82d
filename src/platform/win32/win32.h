// What the files of the Windows layer share: UTF-8 to UTF-16 and back (the program's
// texts are UTF-8, the system's wide functions take UTF-16), a handle that closes
// itself, the system's own message for an error code, the stop event that every wait
// of the layer watches beside what it waits for and the stop request that sets it, and
// the program's own path.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace platform::win32 {

// `utf8` in UTF-16; a byte that is no part of a valid sequence becomes U+FFFD.
std::wstring widen(const std::string& utf8);

// `length` UTF-16 units of `text` (-1: up to its terminator) in UTF-8.
std::string narrow(const wchar_t* text, int length = -1);

// The system's message for the error `code` (FormatMessageW), on one line, without the
// final full stop's line break; "error N" when the system has none.
std::string errorText(DWORD code);

// A move-only owner of one kernel handle (CloseHandle). Both null and
// INVALID_HANDLE_VALUE mean none.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { close(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void close() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The event that is set, and stays set, once a stop is requested (a console control
// event or the stop timer). Made at the first call.
HANDLE stopEvent();

// Raises the stop request as the console's controls and the stop timer raise it (the
// service's stop and shutdown too): the stop flag, the stop event, and `cause` unless
// another came first.
void requestStop(StopCause cause);

// The full path of the running program (GetModuleFileNameW); none when it cannot be read.
std::optional<std::wstring> programPath();

// Seconds since the epoch of a FILETIME (100 ns since 1601-01-01 UTC), and back.
std::time_t unixTime(const FILETIME& time);
FILETIME fileTime(std::time_t t);

}  // namespace platform::win32
