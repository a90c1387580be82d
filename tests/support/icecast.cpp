// The Icecast harness of the tests.
#include "tests/support/icecast.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "tests/support/station_process.h"
#include "tools/station_audio.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Twelve random bytes become 24 hexadecimal digits, which can stand in the XML configuration and
// in an Authorization header without any escaping. A short read counts as a failure, so a password
// is never made of bytes left at zero.
std::string randomPassword() {
  unsigned char raw[12] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot read /dev/urandom");
  }
  ::close(fd);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : raw) {
    // The high half of the byte comes first: 0xA7 gives "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The encoding for the Basic credentials. Whole groups of three bytes become four characters; one
// or two bytes left over are padded with '='. For "hi" (0x68 0x69), v is 0x686900, its six-bit
// groups are 26, 6 and 36, and the result is "aGk=".
std::string base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap around to a huge number for an input of
  // fewer than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Keeps '/' as it is, so a mount such as "/live" stays readable in a query. A '&' in a title
// becomes "%26" and cannot begin a new parameter; UTF-8 is encoded byte by byte, so C3 A9 gives
// "%C3%A9".
std::string urlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, so that a byte from 0x80 on gives an index of 0 to 15 in the shift below and not a
    // negative one.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Fit for the text between tags only: quotes are left alone, so the result must not go into an
// attribute value. The entities put in are not looked at again, so their own '&' is not escaped
// twice.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// On a failure to resolve or connect the result is a default Socket; callers have to check valid()
// before they use it.
platform::Socket connectLocal(int port) {
  platform::Socket socket = platform::tcpSocket();
  const auto addresses = platform::resolve("127.0.0.1", static_cast<std::uint16_t>(port), 5s);
  if (addresses.empty() || !platform::connectWithin(socket, addresses.front(), 5s)) return {};
  return socket;
}

// Reads the status line and headers of an answer (byte by byte, so nothing of what
// follows is taken); the status code, 0 when none came within 5 s.
int readAnswerHead(const platform::Socket& socket, std::string& head) {
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    // The 5 s count anew for each byte, not for the head as a whole.
    if (platform::waitReadable(socket.fd(), 5s) != platform::WaitResult::Ready) return 0;
    char c = 0;
    // The peer closed or the read failed: the status is still taken from what has come so far.
    if (platform::recv(socket.fd(), &c, 1) != 1) break;
    head += c;
  }
  const std::size_t space = head.find(' ');
  if (space == std::string::npos) return 0;
  int code = 0;
  // For "HTTP/1.0 200 OK" the digits after the first space build 2, 20, 200, and the next space
  // ends the number. Without a digit there the code stays 0.
  for (std::size_t i = space + 1; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
    code = code * 10 + (head[i] - '0');
  return code;
}

// Runs `argv` as a grandchild under a watchdog child that leads a process group of
// its own. The watchdog kills the program when the test process is gone or `lifetime`
// has passed; killing the group stops both. Returns the watchdog's pid.
pid_t startWatched(const std::vector<std::string>& args, const std::string& logPath, std::chrono::seconds lifetime) {
  std::vector<char*> argv;
  // The argument array is built before the fork, because allocating memory in the child of a
  // process with threads could deadlock.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t watchdog = ::fork();
  if (watchdog < 0) throw std::runtime_error("fork failed");
  // Parent and child both set the process group, so it exists whichever of them runs first, and
  // stop() can signal it as soon as this returns.
  if (watchdog > 0) {
    ::setpgid(watchdog, watchdog);
    return watchdog;
  }
  // Only async-signal-safe calls from here on: the test process may have threads.
  ::setpgid(0, 0);
  const pid_t program = ::fork();
  if (program == 0) {
    // Appending keeps the output of earlier starts when the same log path is used again by a retry
    // or a restart.
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    // Ends the watchdog when the program has ended or could not be forked. tryStart() notices a
    // failed start by this exit.
    if (program < 0 || ::waitpid(program, &status, WNOHANG) == program) ::_exit(0);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // A dead parent shows as a changed parent pid, since the orphan is adopted by another process.
    // Only whole seconds are compared: a lifetime of 60 is over once the difference reaches 61.
    if (::getppid() != parent || now.tv_sec - start.tv_sec > lifetime.count()) {
      ::kill(program, SIGKILL);
      ::waitpid(program, &status, 0);
      ::_exit(0);
    }
    const timespec tick{0, 100 * 1000 * 1000};
    ::nanosleep(&tick, nullptr);
  }
}

}  // namespace

// Connecting or sending failed: the code is 0 and headers and body are empty. Otherwise the body
// is read until `limit` bytes, the end of the connection or 5 s of silence, so an endless stream
// can be sampled too. Requests in HTTP/1.0 let the server close after its answer, which spares the
// wait for silence.
HttpAnswer httpExchange(int port, const std::string& request, std::size_t limit) {
  HttpAnswer answer;
  const platform::Socket socket = connectLocal(port);
  if (!socket.valid() || platform::sendAll(socket.fd(), request.data(), request.size()) < 0) return answer;
  answer.code = readAnswerHead(socket, answer.headers);
  while (answer.body.size() < limit && platform::waitReadable(socket.fd(), 5s) == platform::WaitResult::Ready) {
    char buf[4096];
    const ssize_t n = platform::recv(socket.fd(), buf, std::min(sizeof buf, limit - answer.body.size()));
    if (n <= 0) break;
    answer.body.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

bool IcecastServer::available() { return ::access(kIcecastBinary, X_OK) == 0; }

IcecastServer::IcecastServer(std::chrono::seconds lifetime, int clients)
    : sourcePassword_(randomPassword()), adminPassword_(randomPassword()), lifetime_(lifetime), clients_(clients) {
  // A port picked free may be taken again before Icecast binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (tryStart(false)) return;
  }
  const std::string log = errorLog();
  // The destructor does not run for an object whose constructor throws, so the server has to be
  // stopped here. The log is read before that, to go into the exception's message.
  stop();
  throw std::runtime_error("Icecast did not start: " + log);
}

IcecastServer::IcecastServer(std::chrono::seconds lifetime, const IcecastMountCharset& mount)
    : sourcePassword_(randomPassword()), adminPassword_(randomPassword()), lifetime_(lifetime), clients_(32) {
  // Has to be set before tryStart(), which copies it into the configuration.
  mountConfig_ = "  <mount type=\"normal\"><mount-name>" + xmlEscape(mount.mount) + "</mount-name><charset>" +
                 xmlEscape(mount.charset) + "</charset></mount>\n";
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (tryStart(false)) return;
  }
  const std::string log = errorLog();
  stop();
  throw std::runtime_error("Icecast did not start: " + log);
}

IcecastServer::IcecastServer(std::chrono::seconds lifetime, const std::string& tlsCert, const std::string& tlsKey,
                             int clients)
    : sourcePassword_(randomPassword()), adminPassword_(randomPassword()), lifetime_(lifetime), clients_(clients) {
  tlsPem_ = dir_.file("tls.pem");
  // Certificate and key go into one file because the configuration names a single one. A tlsPem_
  // that is not empty is also what makes tryStart() open the TLS socket.
  writeFile(tlsPem_, readFile(tlsCert) + readFile(tlsKey));
  ::chmod(tlsPem_.c_str(), 0644);  // Icecast reads it as nobody when started as root
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (tryStart(false)) return;
  }
  const std::string log = errorLog();
  stop();
  throw std::runtime_error("Icecast did not start: " + log);
}

IcecastServer::~IcecastServer() { stop(); }

// `mount` must bring its leading '/'. The TLS port is picked anew by each tryStart(), so after a
// restart() this URL has to be asked for again, while url() keeps its port.
std::string IcecastServer::tlsUrl(const std::string& mount, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(tlsPort_) + mount;
}

std::string IcecastServer::url(const std::string& mount) const {
  return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

// Icecast's own log, then what the process printed to standard output and error, which covers a
// failure before the log was opened.
std::string IcecastServer::errorLog() const {
  return readFile(dir_.file("log/error.log")) + readFile(dir_.file("icecast.out"));
}

// Cuts off all sources and listeners, since tryStart() stops the running server first. The HTTP
// port and the source and admin passwords stay the same, so clients can come back with what they
// know.
bool IcecastServer::restart() {
  // The old listening socket may linger for a moment: give the port a few tries.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (tryStart(true)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Stops a running server, writes the configuration, starts Icecast under the watchdog and polls
// until it answers. After a false the process may still run, if it lived but gave no 200 within 20
// s; the next tryStart() or stop() ends it.
bool IcecastServer::tryStart(bool samePort) {
  const std::chrono::seconds lifetime = lifetime_;
  stop();
  if (!samePort) port_ = pickServerPort();
  if (port_ == 0) return false;
  std::string tlsSocket, tlsPath;
  if (!tlsPem_.empty()) {
    tlsPort_ = pickServerPort();
    // The two ports are picked independently and can turn out equal; the caller then tries again.
    if (tlsPort_ == 0 || tlsPort_ == port_) return false;
    tlsSocket = "  <listen-socket><port>" + std::to_string(tlsPort_) +
                "</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>\n";
    tlsPath = "<ssl-certificate>" + xmlEscape(tlsPem_) + "</ssl-certificate>";
  }
  const std::string logDir = dir_.file("log");
  ::mkdir(logDir.c_str(), 0777);
  std::string security = "<chroot>0</chroot>";
  if (::geteuid() == 0) {
    // Icecast refuses to run as root: it drops to nobody, who must write its logs.
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody to run Icecast as");
    // Others get only the right to pass through the scratch directory (0711), which nobody needs
    // to reach the log folder that is handed over to it.
    const group* group = ::getgrgid(nobody->pw_gid);
    ::chmod(dir_.path().c_str(), 0711);
    ::chown(logDir.c_str(), nobody->pw_uid, nobody->pw_gid);
    security += "<changeowner><user>nobody</user><group>" + std::string(group ? group->gr_name : "nogroup") +
                "</group></changeowner>";
  }
  // The source timeout of 10 s means that a source silent for longer is dropped. The burst gives a
  // new listener up to 65535 bytes of earlier audio at once, so it receives more than the real
  // rate at first.
  const std::string config =
      "<icecast>\n"
      "  <location>Tunro tests</location><admin>tests@localhost</admin>\n"
      "  <hostname>127.0.0.1</hostname>\n"
      "  <limits><clients>" + std::to_string(clients_) + "</clients><sources>8</sources><queue-size>524288</queue-size>"
      "<client-timeout>30</client-timeout><header-timeout>15</header-timeout>"
      "<source-timeout>10</source-timeout><burst-on-connect>1</burst-on-connect>"
      "<burst-size>65535</burst-size></limits>\n"
      "  <authentication><source-password>" + sourcePassword_ + "</source-password>"
      "<relay-password>" + randomPassword() + "</relay-password>"
      "<admin-user>admin</admin-user><admin-password>" + adminPassword_ + "</admin-password></authentication>\n"
      "  <listen-socket><port>" + std::to_string(port_) + "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n" +
      tlsSocket + mountConfig_ +
      "  <fileserve>1</fileserve>\n"
      "  <paths><basedir>" + xmlEscape(dir_.path()) + "</basedir><logdir>" + xmlEscape(logDir) + "</logdir>"
      "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>" + tlsPath +
      "</paths>\n"
      "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
      "</logging>\n"
      "  <security>" + security + "</security>\n"
      "</icecast>\n";
  writeFile(dir_.file("icecast.xml"), config);
  watchdog_ = startWatched({kIcecastBinary, "-c", dir_.file("icecast.xml")}, dir_.file("icecast.out"), lifetime);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(watchdog_, &status, WNOHANG) == watchdog_) {
      // The pid is already reaped, so stop() must not signal it any more: the number could belong
      // to another process by then.
      watchdog_ = -1;  // Icecast ended (e.g. its port was taken)
      return false;
    }
    // A 200 proves that the server accepts connections and serves requests, which a living process
    // alone does not.
    const HttpAnswer answer = httpExchange(port_, "GET /status-json.xsl HTTP/1.0\r\n\r\n", 1 << 16);
    if (answer.code == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void IcecastServer::stop() {
  // The guard matters for the negated pid below: 0 would signal the test's own process group, and
  // -1 would turn into pid 1.
  if (watchdog_ <= 0) return;
  ::kill(-watchdog_, SIGKILL);
  int status = 0;
  ::waitpid(watchdog_, &status, 0);
  watchdog_ = -1;
}

// An empty charset leaves the parameter out, and the server's setting for the mount decides how
// the title's bytes are read.
bool IcecastServer::setTitle(const std::string& mount, const std::string& title,
                             const std::string& charset) const {
  const std::string request = "GET /admin/metadata?mount=" + urlEncode(mount) + "&mode=updinfo&song=" +
                              urlEncode(title) + (charset.empty() ? "" : "&charset=" + urlEncode(charset)) +
                              " HTTP/1.0\r\nAuthorization: Basic " +
                              base64("admin:" + adminPassword_) + "\r\n\r\n";
  const HttpAnswer answer = httpExchange(port_, request, 1 << 16);
  // Both are required, the status 200 and the word in the body that confirms the update.
  return answer.code == 200 && answer.body.find("successful") != std::string::npos;
}

// Artist and title go as two parameters, so joining them into one title is left to Icecast.
bool IcecastServer::setArtistTitle(const std::string& mount, const std::string& artist,
                                   const std::string& title) const {
  const std::string request = "GET /admin/metadata?mount=" + urlEncode(mount) + "&mode=updinfo&artist=" +
                              urlEncode(artist) + "&title=" + urlEncode(title) +
                              " HTTP/1.0\r\nAuthorization: Basic " + base64("admin:" + adminPassword_) + "\r\n\r\n";
  const HttpAnswer answer = httpExchange(port_, request, 1 << 16);
  return answer.code == 200 && answer.body.find("successful") != std::string::npos;
}

IcecastSource::IcecastSource(const IcecastServer& server, const std::string& mount, IcecastSourceOptions options)
    : socket_(connectLocal(server.port())) {
  if (!socket_.valid()) throw std::runtime_error("cannot connect to Icecast");
  // The option texts go into the headers as they are and must not contain a line end. The
  // configuration sets no source user, so Icecast's default name "source" applies.
  const std::string request = "PUT " + mount + " HTTP/1.1\r\n"
                              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                              "Authorization: Basic " + base64("source:" + server.sourcePassword()) + "\r\n"
                              "User-Agent: tunro-tests\r\n"
                              "Content-Type: " + options.contentType + "\r\n"
                              "Ice-Public: 0\r\n"
                              "Ice-Name: " + options.name + "\r\n"
                              "Ice-Genre: " + options.genre + "\r\n"
                              "Ice-Description: " + options.description + "\r\n"
                              "Ice-Audio-Info: bitrate=128\r\n"
                              "Ice-Bitrate: 128\r\n"
                              "\r\n";
  if (platform::sendAll(socket_.fd(), request.data(), request.size()) < 0)
    throw std::runtime_error("cannot send the source request to Icecast");
  std::string head;
  const int code = readAnswerHead(socket_, head);
  // Thrown before the thread exists, so nothing is left to be joined.
  if (code != 200) throw std::runtime_error("Icecast refused the source: " + head);
  // The lambda owns the audio, which therefore lives as long as feed() reads it. It also holds
  // `this`, so the object must stay at its address while the thread runs.
  thread_ = std::thread([this, realRate = options.realRate, since = options.liveSince,
                         audio = std::move(options.audio), pace = options.bytesPerSecond] {
    feed(realRate, since, audio, pace);
  });
}

// feed() looks at stop_ on every turn and sleeps 50 ms at most. The socket is a member and is
// closed only after the join, so the thread never sends on a closed one.
IcecastSource::~IcecastSource() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void IcecastSource::feed(bool realRate, std::optional<std::chrono::steady_clock::time_point> liveSince,
                         const std::string& audio, double bytesPerSecond) {
  // Four frames (96 ms) at a time, paced against the clock so that pauses do not add up.
  constexpr std::size_t kPiece = 4 * kStationFrameSize;
  // With liveSince the stream counts from that moment, as if it had been running all along; a
  // source that connects later then joins at the current position instead of at the beginning.
  const auto start = realRate && liveSince ? *liveSince : std::chrono::steady_clock::now();
  std::uint64_t offset = 0;
  if (realRate && liveSince) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Rounded down to a whole frame so that the stream starts on a frame boundary. With 16000
    // bytes per second and frames of 384 bytes, one second gives 41 frames, an offset of 15744.
    offset = static_cast<std::uint64_t>(elapsed * bytesPerSecond) / kStationFrameSize * kStationFrameSize;
  }
  while (!stop_) {
    if (realRate) {
      // Computed from the whole offset and not from the last piece: at 16000 bytes per second,
      // offset 32000 is due 2 s after the start. After a delay the following pieces are overdue
      // and go out without sleeping until the stream has caught up.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(offset) / bytesPerSecond));
      const auto now = std::chrono::steady_clock::now();
      if (due > now) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, 50ms));
        continue;
      }
    }
    std::string piece;
    if (audio.empty()) {
      piece = stationAudio(offset, kPiece);
    } else {
      // Repeats the given audio without a gap. With 1000 bytes of audio, a piece of 1536 and
      // offset 800, it takes the last 200 bytes, then all 1000, then the first 336.
      for (std::uint64_t at = offset; piece.size() < kPiece; at = offset + piece.size())
        piece += audio.substr(static_cast<std::size_t>(at % audio.size()), kPiece - piece.size());
    }
    // The connection is gone, for example because the server was stopped. The thread ends and does
    // not connect again; failed_ tells the test.
    if (platform::sendAll(socket_.fd(), piece.data(), piece.size()) < 0) {
      failed_ = true;
      return;
    }
    offset += piece.size();
    // Counts only what this source has sent, whereas offset may have started above zero through
    // liveSince.
    sent_ += piece.size();
  }
}

}  // namespace testsupport
