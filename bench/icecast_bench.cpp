// tunro-bench-icecast: a real Icecast server with a live source, for the benchmark,
// started the way the tests start theirs (tests/support/icecast.h).
//
//   tunro-bench-icecast CLIENTS LIFETIME_SECONDS TITLE [TLS_CERT TLS_KEY]
//
// serves the station's audio at 128 kbit/s on the mount /live with the song title TITLE,
// prints "PORT n" once it runs (and "TLSPORT n" for the port that speaks TLS with the
// certificate and key given), then takes commands on stdin, one per line, each answered
// by "OK <command>" (or "FAILED <command>"):
//   stop    kill Icecast (the source and every listener lose their connection)
//   start   start it again on the same port; the source comes back live, at the offset
//           the clock has reached, as a radio after an outage does
//   quit    (or the end of stdin) stop everything and exit
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/icecast.h"

namespace {

using namespace std::chrono_literals;
using testsupport::IcecastServer;
using testsupport::IcecastSource;

// A source on /live with the title set, or none when Icecast did not take it.
std::unique_ptr<IcecastSource> liveSource(const IcecastServer& server, std::chrono::steady_clock::time_point since,
                                          const std::string& title) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      auto source = std::make_unique<IcecastSource>(
          server, "/live", testsupport::IcecastSourceOptions{.name = "Tunro Bench", .liveSince = since});
      // The title takes once Icecast has the mount's first audio.
      for (int i = 0; i < 50 && !server.setTitle("/live", title); ++i) std::this_thread::sleep_for(100ms);
      return source;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: tunro-bench-icecast CLIENTS LIFETIME_SECONDS TITLE [TLS_CERT TLS_KEY]\n");
    return 1;
  }
  const int clients = std::atoi(argv[1]);
  const std::chrono::seconds lifetime(std::atol(argv[2]));
  const std::string title = argv[3];
  try {
    std::unique_ptr<IcecastServer> made = argc == 6 ? std::make_unique<IcecastServer>(lifetime, argv[4], argv[5], clients)
                                                    : std::make_unique<IcecastServer>(lifetime, clients);
    IcecastServer& server = *made;
    const auto since = std::chrono::steady_clock::now();
    std::unique_ptr<IcecastSource> source = liveSource(server, since, title);
    if (!source) throw std::runtime_error("Icecast did not take the source: " + server.errorLog());
    std::cout << "PORT " << server.port() << std::endl;
    if (server.tlsPort() != 0) std::cout << "TLSPORT " << server.tlsPort() << std::endl;
    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
      bool ok = true;
      if (command == "stop") {
        server.stop();
        source.reset();
      } else if (command == "start") {
        ok = server.restart() && (source = liveSource(server, since, title)) != nullptr;
      } else {
        ok = false;
      }
      std::cout << (ok ? "OK " : "FAILED ") << command << std::endl;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunro-bench-icecast: %s\n", e.what());
    return 1;
  }
  return 0;
}
