// The boundary between the recorder and its TLS module (tunro-tls.so, the one part of
// the program that links OpenSSL; tunro-tls.dll on Windows, over Schannel). The module
// is loaded on the first https connection only, so that a plain-http recording never
// maps the TLS libraries.
//
// The module exports one C function, tunro_tls_interface, that returns a table of plain
// C function pointers and the version of this interface: the recorder refuses a table of
// another version. Only C types cross the boundary (the module has no C++ runtime of its
// own); reasons come back as one line of text in the caller's buffer. Every call returns
// at once: the module never waits, the recorder does all the waiting (and its deadlines
// and stop checks) between the calls.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Raised whenever a function, an argument or the meaning of a status changes (2: the
// socket is a pointer-sized integer, which holds a Windows SOCKET; 3: the sessions of a
// process share one context; 4: AES-128-CBC decryption for encrypted HLS segments).
inline constexpr std::uint32_t kTunroTlsInterfaceVersion = 4;

// The name of the exported function, of type TunroTlsEntry.
inline constexpr char kTunroTlsEntryName[] = "tunro_tls_interface";

// What a step of a session gave.
enum TunroTlsStatus : int {
  kTunroTlsDone = 0,       // the step is done (for read: `*got` bytes, at least one)
  kTunroTlsWantRead = 1,   // call again once the socket is readable
  kTunroTlsWantWrite = 2,  // call again once the socket is writable
  kTunroTlsClosed = 3,     // read only: the end of the stream (close alert or the peer's close)
  kTunroTlsFailed = -1,    // failed; the reason is in the caller's buffer
};

// What the sessions of a process share: the certificate check and the trust store,
// loaded once. Opaque.
struct TunroTlsContext;

// One client session over a connected, non-blocking socket that the caller keeps
// owning (and closes after destroying the session). Opaque.
struct TunroTls;

// One AES-128-CBC decryption with PKCS7 padding (the segments of encrypted HLS
// streams). Opaque.
struct TunroAes;

// The socket of a session: a file descriptor on POSIX, a SOCKET on Windows.
using TunroTlsSocket = std::intptr_t;

struct TunroTlsInterface {
  std::uint32_t version;  // kTunroTlsInterfaceVersion of the module's build
  // A context whose sessions check the certificate when `verify` is not 0, against the
  // system's trust store and `caFile` (PEM; empty: none). The system's store is its
  // hashed certificate folder where that exists (only the certificates a chain needs
  // are ever read), else its bundle. Null on failure, with the reason.
  TunroTlsContext* (*newContext)(int verify, const char* caFile, char* reason, std::size_t reasonSize);
  // Lets the context go; the sessions made from it keep what they need of it.
  void (*freeContext)(TunroTlsContext* context);
  // A new session of `context` over `socket` for `host` (SNI and, when the context
  // checks certificates, the certificate's name or address; empty: neither). Null on
  // failure, with the reason.
  TunroTls* (*create)(TunroTlsContext* context, TunroTlsSocket socket, const char* host,
                      char* reason, std::size_t reasonSize);
  // One step of the handshake: Done, WantRead, WantWrite or Failed (with the reason:
  // "certificate verify failed: certificate has expired", ...).
  int (*handshake)(TunroTls* tls, char* reason, std::size_t reasonSize);
  // Reads at most `size` decrypted bytes: Done with `*got`, WantRead or WantWrite when no
  // application byte is there yet, Closed at the end of the stream, or Failed.
  int (*read)(TunroTls* tls, void* buffer, std::size_t size, std::size_t* got, char* reason,
              std::size_t reasonSize);
  // Sends at most `size` bytes: Done with `*sent` (at least one), WantRead, WantWrite or
  // Failed. A step that wanted to wait is called again with the same bytes.
  int (*write)(TunroTls* tls, const void* data, std::size_t size, std::size_t* sent, char* reason,
               std::size_t reasonSize);
  // Decrypted bytes held by the session, readable without touching the socket.
  std::size_t (*pending)(const TunroTls* tls);
  // Not 0 while the session holds bytes taken from the socket and not yet given out
  // (decrypted, or records still to decrypt, whole or in part): the session reads
  // ahead, several records at a time.
  int (*buffered)(const TunroTls* tls);
  // Sends the close alert if the socket takes it at once (never waits).
  void (*shutdown)(TunroTls* tls);
  // Frees the session (not its socket).
  void (*destroy)(TunroTls* tls);
  // A decryption with the 16-byte `key` and `iv`. Null on failure, with the reason.
  TunroAes* (*aesNew)(const unsigned char* key, const unsigned char* iv, char* reason, std::size_t reasonSize);
  // Decrypts `size` bytes into `out`, which has room for `size` + 16 bytes: Done with
  // `*written` bytes of plaintext (the last whole block may be kept back for aesFinish),
  // or Failed.
  int (*aesUpdate)(TunroAes* aes, const unsigned char* in, std::size_t size, unsigned char* out,
                   std::size_t* written, char* reason, std::size_t reasonSize);
  // The end: writes the last block without its padding into `out` (room for 16 bytes),
  // Done with `*written`, or Failed when the bytes were not whole blocks or the padding
  // is wrong.
  int (*aesFinish)(TunroAes* aes, unsigned char* out, std::size_t* written, char* reason, std::size_t reasonSize);
  // Frees the decryption.
  void (*aesFree)(TunroAes* aes);
};

using TunroTlsEntry = const TunroTlsInterface* (*)();

// How a module marks its one export: visible outside a module built with hidden symbols,
// exported from a DLL on Windows.
#ifdef _WIN32
#define TUNRO_TLS_EXPORT __declspec(dllexport)
#else
#define TUNRO_TLS_EXPORT __attribute__((visibility("default")))
#endif

// The module's one export (defined in the module only; the recorder finds it by name).
const TunroTlsInterface* tunro_tls_interface();

}  // extern "C"
