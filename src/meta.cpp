// The in-band metadata block that follows every metaint bytes of audio.
#include "capture.h"
#include "debug.h"
#include "mynet.h"
#include "titles.h"

bool serverReadable() {
  return server_socket.waitReadable(kWaitSeconds) == platform::WaitResult::Ready;
}

// None means either an empty block or a failure; only a failure closes server_socket, so isOpen()
// tells the two apart.
std::optional<std::string> readMeta() {
  if (!serverReadable()) {
    _DEBUG(__LINE__, "tunro", 1, "Erreur de connexion!\n");
    server_close();
    return std::nullopt;
  }
  unsigned char length = 0;
  if (server_socket.recv(&length, 1) != 1) {
    _DEBUG(__LINE__, "tunro", 1, "Error reading from server socket: \n");
    server_close();
    return std::nullopt;
  }
  if (length == 0) return std::nullopt;

  // The length byte is unsigned: 128 to 255 announce 2048 to 4080 bytes like any other.
  const std::size_t size = 16u * length;
  std::string text;
  text.reserve(size);
  // Holds the largest block, 16 * 255 = 4080 bytes, so no receive below can overrun it.
  char scratch[16 * 255];
  if (!serverReadable()) {
    _DEBUG(__LINE__, "tunro", 1, "Connection error in select. (readmeta)\n");
    server_close();
    return std::nullopt;
  }
  std::size_t received = 0;
  while (received < size) {
    if (!serverReadable()) {
      _DEBUG(__LINE__, "tunro", 1, "Erreur de connexion!\n");
      server_close();
      return std::nullopt;
    }
    // Asks only for the rest of the block, so the audio after it stays on the connection: a length
    // byte of 3 gives 48 bytes, and after a piece of 20 at most 28 are requested.
    const long n = server_socket.recv(scratch, size - received);
    if (n <= 0) {
      _DEBUG(__LINE__, "tunro", 3, "Megaproblem here.\n");
      server_close();
      return std::nullopt;
    }
    received += static_cast<std::size_t>(n);
    // The next receive overwrites scratch from its start, so this piece is appended first.
    appendMetaRead(text, std::string_view(scratch, static_cast<std::size_t>(n)));
  }
  return text;
}
