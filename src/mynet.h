// The connection to the stream server: the one connection of the process
// (server_socket), opening and closing it, the reconnection policy that walks the
// server pool round-robin, the stream request and the reading of the response up to
// the first byte of the stream. Every read, readiness wait and close of the server
// connection goes through the Connection type, so that another kind of connection
// (TLS) can stand in without its callers changing.
//
// Every readiness wait of the program is one call of Connection::waitReadable with
// kWaitSeconds; the wait itself lives in the platform layer, so no descriptor set or
// time-out record is kept here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "icy.h"
#include "platform_net.h"
#include "pool.h"

// The readiness wait of every reader of the connection, and the most one recv of the
// capture loop or the metadata reader takes.
inline constexpr int kWaitSeconds = 10;
inline constexpr std::size_t kRecvPiece = 512;

// The most redirects followed within one connection attempt.
inline constexpr int kMaxRedirects = 5;

// One connection to a server. Not open (isOpen() false) before its first connect and
// again once closed; an open one may have any descriptor, 0 included.
class Connection {
 public:
  Connection() = default;
  explicit Connection(platform::Socket socket) : socket_(std::move(socket)) {}

  bool isOpen() const { return socket_.valid(); }
  // Waits at most `seconds` for something to read; Error when not open or when a stop
  // was requested.
  platform::WaitResult waitReadable(int seconds);
  // One receive of at most `size` bytes: the count, 0 at end of stream, -1 on error or
  // when not open. Blocks when nothing is there: wait first.
  ssize_t recv(void* buffer, std::size_t size);
  // Receives at most `size` bytes, waiting at most `seconds` only when nothing has
  // arrived yet (so a stream that keeps up costs one call per piece). The count, 0 at
  // end of stream, -1 on error, or kTimedOut when nothing came in time or a stop was
  // requested.
  static constexpr ssize_t kTimedOut = -2;
  ssize_t recvWithin(void* buffer, std::size_t size, int seconds);
  // Sends all bytes; `size`, or -1 on error or when not open.
  ssize_t send(const void* data, std::size_t size);
  // Shuts the connection down and closes it; harmless when not open.
  void close() { socket_.close(); }
  // The descriptor, for log lines only; -1 when not open.
  int fd() const { return socket_.fd(); }

 private:
  platform::Socket socket_;
};

// The connection of the process. server_socket.isOpen() is false before the first
// connection and after server_close (or a failed read, which closes it).
extern Connection server_socket;

// Opens server_socket to `host` (dotted IPv4 or a name) and the low 16 bits of `port`,
// first closing the connection it held. The connect is given up after kWaitSeconds.
// Returns the descriptor (0 or more), or -1 when the host cannot be resolved, -2 when
// no socket can be created, -3 when the connect fails; on failure the connection is
// closed. Logs its steps (priority 3) and errors (priority 1).
int server_connect(const std::string& host, int port);

// Closes server_socket, logging before and after (priority 3). Always returns -1.
int server_close();

// The request for `server.mp` ("/" when empty): "GET <mp> HTTP/1.0", the metadata line
// ("Icy-MetaData:1" or ":0"), "User-Agent:Tunro/1.5", a Host line (":port" added when
// the port is not 80), then the empty line; every line ends with CR LF.
std::string buildRequest(const ServSettings& server, int metaFlag);

// Sends buildRequest(server, metaFlag) on `connection`; the bytes sent, or -1.
ssize_t sendHeaders(Connection& connection, const ServSettings& server, int metaFlag);

// The status code of a status line: the number between its first and second space
// ("ICY 200 OK" and "HTTP/1.0 200 OK" give 200); 0 when there is none or the line is
// longer than 256 characters.
int getHTTPCode(std::string_view statusLine);

// Reads the response, one byte at a time, so that the stream's first byte is the next
// one left on the connection. It takes bytes one at a time and tells when the status
// line and then the header block are complete. The status line ends at LF (CR
// dropped) or after 512 characters; the header block ends after its first empty line
// (CR LF or bare LF) or after 4096 bytes, and keeps every byte it read.
class HeaderScanner {
 public:
  enum class Step { More, StatusDone, Done };
  static constexpr std::size_t kStatusArea = 512;
  static constexpr std::size_t kBlockArea = 4096;

  // Takes the next byte of the response. StatusDone once, on the byte that completes
  // the status line; Done on the byte that completes the header block; More otherwise.
  // Not to be fed after Done.
  Step feed(char c);
  const std::string& statusLine() const { return status_; }
  const std::string& block() const { return block_; }

 private:
  bool inStatus_ = true;
  bool lineEmpty_ = true;  // nothing but CR seen since the last line end
  std::string status_;
  std::string block_;
};

// The value of the first header named `name` (ASCII case ignored) in a header block,
// without its leading spaces; none when there is no such header.
std::optional<std::string> headerValue(std::string_view block, std::string_view name);

// The server named by a redirect's Location, relative to `current`: an absolute http
// URL, a "//host..." reference, an absolute path or a path relative to the directory of
// the current mount point. None when it names another scheme or is empty.
std::optional<ServSettings> resolveLocation(const ServSettings& current, std::string_view location);

// The server the connection is meant for (pool entry or redirect target); reconnect
// sets it to the pool's URL before each attempt, getHeaders follows redirects from it.
ServSettings& currentServer();

// Reads the status line and the header block from server_socket, each byte awaited at
// most kWaitSeconds. Follows up to kMaxRedirects redirects (301, 302, 303, 307, 308
// with a Location) by connecting and sending the request anew. Returns the header
// block of a 200 answer, echoed on stdout as "\n\n%s\n\n"; none on failure, and then
// the connection is closed (the message logged at priority 1).
std::optional<std::string> getHeaders();

// getHeaders, then readicyheaders: the new record, or none with the connection closed
// (also when the record is refused, e.g. for a negative icy-metaint).
std::unique_ptr<StreamInfo> readStreamInfo();

// Connects to the next server of serversPool (getSettings), waiting `delay` seconds
// (0 means 2) before every attempt, sends the request and, with `headerFlag` set,
// reads the response into `*record`. A failed connect moves on to the next server; a
// failed send or response retries the same server. Logs each retry (priority 2).
// Returns the descriptor of server_socket and counts one reconnection in tunroStats.
// Ends the process with status 1 when the pool is empty or gives no settings, with -2
// after more than `limit` failed connects (-1: no limit). Returns -1 with the
// connection closed as soon as a stop is requested.
int reconnect(int delay, int limit, int headerFlag, std::unique_ptr<StreamInfo>* record);
