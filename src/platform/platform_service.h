// The system's service manager and its event log: one station recorded by a service of
// its own, which starts with the system, and the log's errors and notices among the
// system's events. Windows has both (the Service Control Manager, the Event Log); on a
// POSIX system the systemd unit and the journal play these parts from outside the
// program, so there every call of this interface says so and does nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// ---- the event log

// The event source of the program, under which its events are reported ("Tunro").
inline constexpr const char* kEventSource = "Tunro";

// Opens the program's event source for reportEvent, with `tag` and ": " before the text
// of each event ("jazz: Connection Error."). An event log that is open already stays as
// it is (true). False, with the reason in `why`, where there is no event log (POSIX) or
// the source cannot be opened.
bool openEventLog(const std::string& tag, std::string& why);

// Reports one line of the log as an event: priority 1 as an error, 2 as a warning (the
// journal's notice); other priorities, and every line while no event log is open, are
// not reported. The line's end is left out. Safe from any thread.
void reportEvent(int priority, std::string_view text);

// ---- services

// What a service command did: `done` when it worked; `message`, the lines to tell the
// user either way (on standard output when done, else on standard error), each with its
// line end.
struct ServiceOutcome {
  bool done = false;
  std::string message;
};

// Registers the service `service` (the display name too) with the system's service
// manager: it starts with the system, as the least privileged service account, and runs
// this program with -service STATION and -c with `configFile` made absolute; after a
// failure the manager starts it again 30 seconds later. Registers the event source too.
// Refused for a configuration file that is not there, and for a service of that name that
// exists.
ServiceOutcome installService(const std::string& service, const std::string& station, const std::string& configFile);

// Stops the service `service` when it runs (waiting until it has), then removes it.
ServiceOutcome removeService(const std::string& service);

// Runs `record` as the service `service`, which the service manager started: speaks the
// service protocol; makes the folder of `configFile` the working folder, so that the
// relative paths of the configuration start there (a service starts in the system's
// folder); opens the event log with `tag`, and reports what the start-up wrote on
// standard error there too (standard output goes nowhere); takes the manager's stop and
// the system's shutdown as a stop request (StopCause::Terminate, as the other ways of
// asking a program to end); and reports the service stopped with the status `record`
// returns, or that of an exit made while it runs, as the service's exit code (0 to 255,
// as the exit statuses are documented). Returns that status; none, with the reason in
// `why`, when the process was not started by the service manager, or the system has no
// services (POSIX).
std::optional<int> runService(const std::string& service, const std::string& configFile, const std::string& tag,
                              const std::function<int()>& record, std::string& why);

// True while runService runs `record`.
bool runningAsService();

// Tells the service manager that the service runs: its start-up checks have passed, and
// it connects and records from now on (while it starts, the manager is told it is
// starting). What the start-up wrote on standard error is reported then, as a warning.
// Nothing when the process runs no service.
void serviceRunning();

}  // namespace platform
