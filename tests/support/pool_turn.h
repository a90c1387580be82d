// The recorder's way of connecting for tests of the connection: the servers of
// serversPool in turn, the default connection options, each connection counted in
// tunroStats, nothing said on the console.
#pragma once

#include "recording/capture.h"
#include "recording/stats.h"
#include "settings/cmdline.h"
#include "settings/pool.h"
#include "stream/mynet.h"

namespace testsupport {

inline Reconnection poolTurn() {
  static ConsoleNotices silent(false);
  return poolReconnection(CommandLine{}, silent);
}

}  // namespace testsupport
