// A station recorded as a service of the system's, and the system's event log: the
// service switches of the command line carried out (settings/servicecmd.h), and the
// eventlog setting.
#pragma once

#include <functional>

#include "settings/cmdline.h"
#include "settings/servicecmd.h"

// Carries out `command` (not Kind::None): installs or removes a station's service and
// says so, or runs `record` with the arguments of the recorder (argc and argv as main
// gets them, the program's name first) as the service that the service manager started.
// The exit status: 0 when an install or a removal worked, 1 when it did not, when the
// switches are used wrongly (`command.error` on stderr), or when the program was not
// started as a service; as a service, the status of the recording.
int runServiceCommand(const ServiceCommand& command, const char* program,
                      const std::function<int(int, char**)>& record);

// Opens the event log when `settings` ask for it (eventlog = 1), with the configuration
// file's name before each event; a service has it open already. Where there is none, or
// it cannot be opened, says so on stderr ("Key `eventlog' in config file: %s; ignored.\n")
// and the recording goes on without it.
void openEventLogWhenAsked(const CommandLine& settings);
