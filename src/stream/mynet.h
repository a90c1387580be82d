// The connection to the stream server: the one connection of the process
// (server_socket), opening and closing it, the reconnection policy that walks the
// server pool round-robin, the stream request and the reading of the response up to
// the first byte of the stream, and the one way to connect (connectStream). Every read,
// readiness wait and close of the server connection goes through the Connection type,
// a ByteSource, plain or TLS (https) alike, so that neither kind nor a decoder stacked
// on it (chunked transfer coding) changes its readers. Redirects and playlist links are
// followed here too. The pure HTTP text of the exchange is in http.h, the playlist
// reader in playlist.h.
//
// Every readiness wait is bounded (kWait for each read); the wait itself lives in the
// platform layer, so no descriptor set or time-out record is kept here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform_net.h"
#include "platform/platform_tls.h"
#include "stream/bytesource.h"
#include "stream/http.h"
#include "stream/icy.h"
#include "support/proxy.h"
#include "support/tool.h"
#include "support/version.h"

// The readiness wait of every reader of the connection.
inline constexpr int kWaitSeconds = 10;
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(kWaitSeconds);

// The size of the reads of the capture loop, decided here and nowhere else. A read takes
// only what is waiting and each read is written at once (one gathered write), so a
// larger read never holds audio back: it spares system calls, and on a fast stream the
// kernel's work per receive and per page-cache write, which is most of a fast
// recording's cost. A stream at its rate never has a piece waiting: its reads ask for
// kRecvPiece and touch no more memory than that. Once a read finds a whole piece
// waiting (a file, a fast stream, the burst after a reconnection), the next ones ask for
// up to kRecvMost, until one finds less than a piece again. (Measured at full speed on
// loopback, HACKING.md: 1 MiB reads cost about half of 64 KiB ones and 0.8 to 0.9 of
// 256 KiB ones; 4 MiB ones cost two to five times more, the copies outgrowing the
// caches.)
inline constexpr std::size_t kRecvPiece = 65536;
inline constexpr std::size_t kRecvMost = std::size_t{1} << 20;

// The size of the next read of the capture loop after one that gave `last` bytes.
constexpr std::size_t nextReadSize(std::size_t last) { return last >= kRecvPiece ? kRecvMost : kRecvPiece; }

// The whole answer (status line and header block) must come within this time.
inline constexpr int kAnswerSeconds = 30;

// The most redirects followed within one connection attempt.
inline constexpr int kMaxRedirects = 5;

// One connection to a server, the byte source of a stream: plain TCP, or TLS for an
// https server (reads, waits and sends then go through the session, and nothing above
// the connection knows which it has). Not open (isOpen() false) before its first
// connect and again once closed; an open one may have any descriptor, 0 included.
class Connection : public ByteSource {
 public:
  Connection() = default;
  explicit Connection(platform::Socket socket) : socket_(std::move(socket)) {}
  explicit Connection(platform::TlsSession session) : tls_(std::move(session)) {}

  bool isOpen() const override { return socket_.valid() || tls_.isOpen(); }
  // Ready at once while bytes given back (unread) or decrypted bytes are waiting.
  platform::WaitResult waitReadable(std::chrono::milliseconds limit) override;
  ssize_t read(void* buffer, std::size_t size) override;
  // A plain connection waits inside one blocking receive (the socket's receive timeout
  // set to the limit when it differs from the last one).
  ssize_t readWaiting(void* buffer, std::size_t size, std::chrono::milliseconds limit) override;
  // Shuts the connection down (a TLS session sends its close alert) and closes it;
  // harmless when not open.
  void close() override {
    tls_.close();
    socket_.close();
    unread_.clear();
    receiveTimeout_ = std::chrono::milliseconds(0);
  }
  // Sends all bytes (a TLS session waits at most kWaitSeconds for each step); `size`,
  // or -1 on error or when not open.
  ssize_t send(const void* data, std::size_t size);
  // The descriptor, for log lines only; -1 when not open. (A Windows SOCKET is a small
  // number too, so it fits.)
  int fd() const { return static_cast<int>(tls_.isOpen() ? tls_.fd() : socket_.fd()); }
  // True for an https connection.
  bool secure() const { return tls_.isOpen(); }
  // Gives `bytes` back: the next reads take them first. For a look at the first bytes
  // of a body that may turn out to be the stream.
  void unread(std::string bytes) { unread_ = std::move(bytes) + unread_; }
  // Hands the plain socket over (to a TLS session); the connection is then not open.
  platform::Socket release() {
    unread_.clear();
    receiveTimeout_ = std::chrono::milliseconds(0);
    return std::move(socket_);
  }
  // Wakes readiness waits only once `bytes` are waiting on the socket (or at end of
  // stream); 1 is the usual behaviour, and every new connection starts with it. A TLS
  // connection counts the bytes of its records, not of the audio in them. A repeated
  // value costs nothing; false when the system refused it.
  bool setWakeAmount(int bytes);

 private:
  platform::Socket socket_;
  platform::TlsSession tls_;
  std::string unread_;
  int wakeAmount_ = 1;
  std::chrono::milliseconds receiveTimeout_{0};  // the socket's receive timeout; 0: none set
};

// The rest of a file asked for again: the server that answered with the file, the
// first byte not yet received, and the file's version as its first answer told it (its
// ETag, else its Last-Modified date; empty: none), sent as If-Range.
struct RangeRequest {
  ServSettings server;
  std::uint64_t from = 0;
  std::string ifRange;
};

// What every connection takes from the settings of the run: the request's User-Agent
// line, the certificate check of https servers and the proxies; and, while a file is
// fetched again, the range to ask for.
struct ConnectOptions {
  std::string userAgent = kVersion;  // the User-Agent line of every request
  bool tlsVerify = true;             // check the certificates of https servers
  std::string caFile;                // extra CA certificates (PEM) beside the system's; empty: none
  ProxySettings proxy;               // the proxies of http and https servers; none: direct
  // A request to range->server (and to it only: not to a playlist on the way) asks for
  // its body from range->from on, with range->ifRange, and may be answered "206 Partial
  // Content"; so does the request that follows a redirect answering such a request.
  std::optional<RangeRequest> range;
};

// What reconnect works with, given by the recorder: the server of each attempt in turn
// (its server pool), what every connection takes from the settings, where successful
// connections are counted (the statistics) and where failures and retries are said.
struct Reconnection {
  // The server of the next attempt, advancing the turn; null when the pool gives none.
  // Left empty when there is no server at all.
  std::function<const ServSettings*()> nextServer;
  ConnectOptions options;
  int* connections = nullptr;                           // raised at each successful connection
  std::function<void(const std::string& line)> say;     // one line for the user; empty: silent
  std::string* lastFailure = nullptr;  // set to each failed attempt's reason, URL and try number
};

// The connection of the process. server_socket.isOpen() is false before the first
// connection and after server_close (or a failed read, which closes it).
extern Connection server_socket;

// Opens server_socket to `host` (an IPv4 or IPv6 address, or a name) and the low 16
// bits of `port`, first closing the connection it held. The name lookup (both address
// families) and each connect are given up after kWaitSeconds; the addresses are tried
// in turn until one answers.
// Returns the descriptor (0 or more), or -1 when the host cannot be resolved, -2 when
// no socket can be created, -3 when the connect fails; on failure the connection is
// closed (after -3, platform::lastError() says why the last connect failed). Logs its
// steps (priority 3) and errors (priority 1); a lookup or connect ended by a stop
// request (platform::stopRequested) fails without an error line.
int server_connect(const std::string& host, int port);

// server_connect to `server`, then for an https server the TLS handshake (at most
// kWaitSeconds) with the certificate check of `options` (tlsVerify, caFile). A TLS
// failure is logged with its reason (priority 1; not when a stop request ended it) and
// returns -3, like a failed connect; with tlsVerify off every https connection logs a
// priority-1 line that the check is off.
// When `options.proxy` names a proxy for the server (proxyFor), the connection goes to
// the proxy instead: for an https server through a CONNECT tunnel (its answer awaited at
// most kAnswerSeconds), inside which the handshake checks the server's own name. A proxy
// that cannot be reached ("The proxy %s cannot be reached: %s\n") returns what
// server_connect returned; a tunnel refused ("The proxy %s refused the tunnel to %s:
// %s\n" with its status line) returns -3; a host that cannot be handed to a proxy
// (usableProxyHost) returns -1. The password is never logged.
int server_connect(const ServSettings& server, const ConnectOptions& options = {});

// Closes server_socket, logging before and after (priority 3). Always returns -1.
int server_close();

// Sends buildRequest(server, metaFlag, userAgent, rangeFrom) on `connection`; the bytes
// sent, or -1.
ssize_t sendHeaders(Connection& connection, const ServSettings& server, int metaFlag,
                    std::string_view userAgent = kVersion, std::optional<std::uint64_t> rangeFrom = std::nullopt);

// The byte from which a request to `server` asks for the body under `options`: the
// range's first byte when `server` is the range's server, else none.
std::optional<std::uint64_t> rangeFor(const ConnectOptions& options, const ServSettings& server);

// The same with the User-Agent of `options`, and, for a plain http server reached through
// a proxy of `options` (proxyFor), the request as that proxy takes it (buildRequest).
ssize_t sendHeaders(Connection& connection, const ServSettings& server, int metaFlag,
                    const ConnectOptions& options);

// The server the connection is meant for (pool entry or redirect target); reconnect
// sets it to the pool's URL before each attempt, getHeaders follows redirects from it.
ServSettings& currentServer();

// Reads the status line and the header block from server_socket, each byte awaited at
// most kWaitSeconds and the whole answer within kAnswerSeconds. Follows up to
// kMaxRedirects redirects (301, 302, 303, 307, 308 with a Location) by connecting and
// sending the request anew, between http and https either way (a request that asked for
// a range asks the redirect's target for it too). A 200 answer that is a
// playlist (classifyAnswer; a text answer when its first bytes say so) is read, at most
// kMaxPlaylistBytes, and its entries are tried in order the same way, through at most
// kMaxPlaylistDepth playlists and no more than kMaxPlaylistTries entries in all (how
// many were left out is logged); an HLS playlist, one that names itself, or one whose
// entries tried all fail, fails the answer. No byte of a playlist is left on the connection. Returns the first 4096 bytes of the header block of a 200
// answer (the whole block, up to 64 KiB, goes to `whole` when given), echoed cleaned on
// stdout as "\n\n%s\n\n" (echoHeaderBlock); none on failure, and then the connection is
// closed (the message logged at priority 1; for an answer that came through a proxy,
// "Answer through the proxy %s: %s\n" with its status line follows). Redirects and
// playlist entries are connected and asked with `options` (their proxy chosen anew). A
// request that asked for a range (rangeFor) may be answered 206 as well as 200; the code
// of the answer goes to `status` when given. An answer cut short by a stop request fails
// without an error line.
std::optional<std::string> getHeaders(const ConnectOptions& options = {}, std::string* whole = nullptr,
                                      int* status = nullptr);

// getHeaders, then readicyheaders: the new record, or none with the connection closed
// (also when the record is refused, e.g. for a negative icy-metaint). The icy-metaint
// and Transfer-Encoding of a block longer than 4096 bytes are looked for in all of it.
// `partial` is set for a 206 answer.
std::unique_ptr<StreamInfo> readStreamInfo(const ConnectOptions& options = {});

// Connects to the next server of `with` (nextServer), waiting `delay` seconds (0 means
// 2) before every attempt but the first one when `atOnce` is set, sends the request
// and, with `headerFlag` set, reads the response into `*record`. Every failed attempt
// (connect, request or answer) moves on to the next server; each retry is logged
// (priority 2), and the failure (its logged text, the URL and the try number) and the
// retry are said through `with.say`; the failure is kept in `*with.lastFailure` too. Returns the descriptor of server_socket and counts
// one connection in `*with.connections`. Ends the process with status 1 when there is
// no server or the turn gives none, with -2 after more than `limit` failed attempts
// (-1: no limit). Returns -1 with the connection closed as soon as a stop is requested.
int reconnect(int delay, int limit, int headerFlag, std::unique_ptr<StreamInfo>* record,
              const Reconnection& with, bool atOnce = false);

// The one way to connect, at start-up and after a lost connection: reconnect with a
// delay of 5 s, no limit, the answer read; the first attempt at once when `atOnce` is
// set. The new record, or none once a stop was requested (the connection then closed).
std::unique_ptr<StreamInfo> connectStream(const Reconnection& with, bool atOnce = false);
