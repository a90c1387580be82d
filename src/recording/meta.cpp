// The in-band metadata block that follows every metaint bytes of audio, and the split
// of one read at the boundaries it holds.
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

MetaBlock readMeta(ByteSource& source, IcyDemuxer& demux, std::string_view& pending,
                   std::span<char> buffer) {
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
    // Everything of `pending` is in the demuxer now: the buffer may take a whole read,
    // and what follows the block is left in `pending`.
    const bool lengthByte = demux.awaitsLength();
    platform::clearLastError();
    const ssize_t n = readWithin(source, buffer.data(), buffer.size(), kWait);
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
    pending = std::string_view(buffer.data(), static_cast<std::size_t>(n));
  }
}

ReadEnd splitRead(IcyDemuxer& demux, std::string_view input, AudioOutput& out, BoundarySteps& steps,
                  std::uint64_t& audioBytes) {
  for (;;) {
    const IcyDemuxer::Event e = demux.next(input);
    switch (e.kind) {
      case IcyDemuxer::Kind::NeedMore:
        return out.flush() ? ReadEnd::Done : ReadEnd::WriteFailed;
      case IcyDemuxer::Kind::Audio:
        audioBytes += e.bytes.size();
        if (steps.piecewise()) {
          if (!steps.audio(e.bytes)) return ReadEnd::WriteFailed;
        } else if (out.isOpen()) {
          out.gather(e.bytes);
        }
        break;
      case IcyDemuxer::Kind::Boundary: {
        // The audio before the boundary goes out first when the boundary waits (a file is
        // never behind a wait) or cuts (it belongs to the file before the cut, and a
        // failed write ends the recording before anything of the boundary is shown).
        const bool whole = demux.holdsBlock(input);
        if ((!whole || steps.cuts(input)) && !out.flush()) return ReadEnd::WriteFailed;
        const Next next = steps.run(input, whole);
        if (next == Next::Go) break;
        if (!out.flush()) return ReadEnd::WriteFailed;
        return next == Next::Reconnected ? ReadEnd::Reconnected : ReadEnd::End;
      }
      case IcyDemuxer::Kind::Block:
        break;  // read by the boundary's steps (readMeta)
    }
  }
}
