// The in-band metadata block that follows every metaint bytes of audio.
#include "platform/platform.h"
#include "recording/capture.h"
#include "recording/titles.h"
#include "stream/mynet.h"
#include "support/debug.h"

namespace {

// Why a read gave `n` (0 or less), `error` being what it left (code 0: nothing).
std::string readFailure(ssize_t n, const platform::SystemError& error) {
  if (n == 0) return "connection closed by the server";
  return error.code != 0 ? error.text : "read failed";
}

}  // namespace

ByteSource& StreamReader::source() {
  if (chunked) return *chunked;
  return server_socket;
}

MetaBlock readMeta(ByteSource& source, IcyDemuxer& demux, std::string_view& pending) {
  char buffer[kRecvPiece];
  for (;;) {
    for (IcyDemuxer::Event e = demux.next(pending); e.kind != IcyDemuxer::Kind::NeedMore;
         e = demux.next(pending)) {
      if (e.kind != IcyDemuxer::Kind::Block) continue;  // no audio comes before the block
      MetaBlock block;
      if (!e.emptyBlock) {
        // The whole block at once: its text cannot depend on how the network cut it.
        block.text.emplace();
        appendMetaRead(*block.text, e.bytes);
      }
      return block;
    }
    const bool lengthByte = demux.awaitsLength();
    platform::clearLastError();
    const ssize_t n = readWithin(source, buffer, demux.maxRead(sizeof buffer), kWait);
    const platform::SystemError error = platform::lastError();
    // A read cut short by a stop is no lost connection: nothing to say.
    if (n < 0 && platform::stopRequested()) return {true, std::nullopt};
    if (n == kTimedOut) {
      _DEBUG(__LINE__, "tunro", 1, "Erreur de connexion!\n");
      return {true, std::nullopt};
    }
    if (n <= 0) {
      if (lengthByte)
        _DEBUG(__LINE__, "tunro", 1, "Error reading from server socket: %s\n", readFailure(n, error).c_str());
      else
        _DEBUG(__LINE__, "tunro", 3, "Megaproblem here.\n");
      return {true, std::nullopt};
    }
    // No read asks past the block, so nothing of `buffer` is left in `pending` on return.
    pending = std::string_view(buffer, static_cast<std::size_t>(n));
  }
}
