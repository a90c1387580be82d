// The tinyproxy harness of the tests.
#include "tests/support/tinyproxy.h"

#include <unistd.h>

#include <stdexcept>

#include "tests/support/station_process.h"

namespace testsupport {

bool Tinyproxy::available() { return ::access(kTinyproxyBinary, X_OK) == 0; }

Tinyproxy::Tinyproxy(const TinyproxyOptions& options) {
  // The port is picked before tinyproxy starts, since it has to stand in the configuration; 0 is
  // the sign that none was found.
  port_ = pickServerPort();
  if (port_ == 0) throw std::runtime_error("no free port for tinyproxy");
  std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\n" +
                     "LogFile \"" + dir_.file("tinyproxy.log") + "\"\nLogLevel Connect\nMaxClients 20\n" +
                     "DisableViaHeader Yes\n";
  // Without a user no BasicAuth line is written, and the proxy then takes requests from anyone who
  // can reach its loopback port.
  if (options.user) conf += "BasicAuth " + *options.user + " " + options.password + "\n";
  writeFile(dir_.file("tinyproxy.conf"), conf);
  ProcessOptions run;
  run.outputDir = dir_.path();
  // -d: in the foreground, a child of the test; `timeout` ends it after its lifetime.
  process_.emplace("timeout", std::vector<std::string>{std::to_string(options.lifetime.count()), kTinyproxyBinary,
                                                       "-d", "-c", dir_.file("tinyproxy.conf")},
                   run);
  // Returning only after this wait lets a test use url() at once. process_ is declared after dir_,
  // so it is destroyed first, while the folder with its configuration and log still exists.
  waitUntilAccepting(*process_, port_, "tinyproxy");
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::url(const std::string& user, const std::string& password) const {
  return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
