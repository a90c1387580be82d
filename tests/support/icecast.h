// A real Icecast server for the tests: started on a free port of 127.0.0.1 with a
// configuration of its own in a scratch folder (passwords made up for each run), fed
// by a small source client of the tests with the station's MPEG audio, and told new
// song titles through its admin interface.
//
// Typical use:
//   testsupport::IcecastServer icecast;                  // throws when it cannot start
//   testsupport::IcecastSource source(icecast, "/live", {.name = "Radio Test"});
//   ... point the recorder at icecast.url("/live") ...
//   icecast.setTitle("/live", "Artist - Song");
//
// Icecast never outlives the test: the destructor kills it, and a watchdog process
// kills it when the test process dies or after the server's lifetime has passed.
// Run as root, Icecast drops its rights to the user "nobody" (its changeowner setting).
// Icecast sends "icy-metaint:16000" to a listener that asks for metadata.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform_net.h"
#include "tests/support/subprocess.h"

namespace testsupport {

// Where Debian installs Icecast.
inline constexpr const char* kIcecastBinary = "/usr/bin/icecast2";

// The metadata interval Icecast uses for its mounts.
inline constexpr int kIcecastMetaint = 16000;

// The answer of one HTTP request to a test server.
struct HttpAnswer {
  int code = 0;          // the status code; 0 when no answer came
  std::string headers;   // the status line and the header block
  std::string body;      // everything after the header block (until close or the limit)
};

// Sends `request` (the whole text, headers included) to 127.0.0.1:`port` and reads the
// answer until the server closes the connection, `limit` bytes have come, or nothing
// came for 5 s.
HttpAnswer httpExchange(int port, const std::string& request, std::size_t limit = 1 << 20);

// A mount and the charset of its titles.
struct IcecastMountCharset {
  std::string mount;
  std::string charset;
};

class IcecastServer {
 public:
  // Starts Icecast and waits until it answers HTTP (at most 20 s). It kills itself after
  // `lifetime` in any case. Throws std::runtime_error when it does not come up (the
  // message holds its error log).
  explicit IcecastServer(std::chrono::seconds lifetime = std::chrono::seconds(300), int clients = 32);
  // The same with a mount configured for titles in a charset (Icecast's <charset> of a
  // mount: the titles set through setTitle are converted to it, and MP3 listeners get
  // them in it).
  IcecastServer(std::chrono::seconds lifetime, const IcecastMountCharset& mount);
  // The same with a second listening port that speaks TLS (https) with this certificate
  // and key (PEM files; Icecast gets a copy of both in one file).
  IcecastServer(std::chrono::seconds lifetime, const std::string& tlsCert, const std::string& tlsKey,
                int clients = 32);
  ~IcecastServer();
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;

  // True when the Icecast binary is installed (tests skip otherwise).
  static bool available();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + mount.
  std::string url(const std::string& mount) const;
  // The TLS port (0 without TLS) and "https://HOST:TLSPORT" + mount.
  int tlsPort() const { return tlsPort_; }
  std::string tlsUrl(const std::string& mount, const std::string& host = "127.0.0.1") const;
  const std::string& sourcePassword() const { return sourcePassword_; }
  const std::string& adminPassword() const { return adminPassword_; }  // user "admin"

  // Sets the song title of `mount` through /admin/metadata (mode updinfo), its bytes
  // sent as they are, with the charset parameter when `charset` is not empty (the
  // charset of the bytes; Icecast converts them for the mount); true when Icecast
  // reported success. Blocks for one HTTP exchange.
  bool setTitle(const std::string& mount, const std::string& title, const std::string& charset = "") const;
  // The same with the artist and the title apart (what an Ogg mount writes into the
  // ARTIST and TITLE comments of the new logical stream it begins).
  bool setArtistTitle(const std::string& mount, const std::string& artist, const std::string& title) const;

  // Icecast's error log so far (for failure messages).
  std::string errorLog() const;

  // Kills Icecast, as a crash or an outage would; every listener and source loses its
  // connection. Harmless when it is not running.
  void stop();
  // Starts it again on the same port, with the same passwords; false when it does not
  // come up within 20 s.
  bool restart();

 private:
  bool tryStart(bool samePort);

  ScratchDir dir_{"icecast"};
  int port_ = 0;
  int tlsPort_ = 0;
  std::string tlsPem_;  // certificate and key in one file, for Icecast; empty without TLS
  pid_t watchdog_ = -1;  // leads the process group that holds Icecast
  std::string sourcePassword_;
  std::string adminPassword_;
  std::chrono::seconds lifetime_;
  int clients_;
  std::string mountConfig_;  // <mount> elements of the configuration; empty: none
};

struct IcecastSourceOptions {
  std::string name = "Tunro Icecast Test";   // ice-name, what listeners get as icy-name
  std::string genre = "Test";                // ice-genre
  std::string description = "Tunro tests";   // ice-description
  std::string contentType = "audio/mpeg";
  bool realRate = true;  // pace at 128 kbit/s (the audio's own rate); false: as fast as possible
  // Live audio: when set (with realRate), the source starts at the offset the clock has
  // reached since this moment, as a live radio coming back after an outage does, rather
  // than at offset 0.
  std::optional<std::chrono::steady_clock::time_point> liveSince = std::nullopt;
  // The bytes sent, in a loop from their start, instead of the station's audio (e.g. an
  // Ogg stream), at the same pace.
  std::string audio = {};
  double bytesPerSecond = 16000;  // the pace with realRate
};

// A source client: logs in on `mount` (HTTP PUT with Basic auth) and feeds it the
// station's audio (tools/station_audio.h, from offset 0), or the options' audio, in a thread of its own until
// destroyed. The constructor returns once Icecast has accepted the source, and throws
// std::runtime_error when it refuses it.
class IcecastSource {
 public:
  IcecastSource(const IcecastServer& server, const std::string& mount, IcecastSourceOptions options = {});
  ~IcecastSource();
  IcecastSource(const IcecastSource&) = delete;
  IcecastSource& operator=(const IcecastSource&) = delete;

  // Audio bytes handed to Icecast so far.
  std::uint64_t bytesSent() const { return sent_.load(); }
  // False once Icecast dropped the source connection.
  bool running() const { return !failed_.load(); }

 private:
  void feed(bool realRate, std::optional<std::chrono::steady_clock::time_point> liveSince,
            const std::string& audio, double bytesPerSecond);

  platform::Socket socket_;  // closed by the destructor once the thread has ended
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace testsupport
