// The service switches of the command line: -install-service NAME -c FILE and
// -remove-service NAME register and remove the service of one station with the system's
// service manager, and -service NAME is how that manager starts the station's recorder.
// Pure: the arguments in, what they ask for out; the platform layer does the rest
// (platform/platform_service.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the service switches of a command line ask for.
struct ServiceCommand {
  enum class Kind {
    None,     // no service switch: an ordinary run
    Install,  // -install-service NAME -c FILE
    Remove,   // -remove-service NAME
    Run,      // -service NAME: the service manager started the recorder
    Refused,  // a service switch used wrongly: `error` says how
  };
  Kind kind = Kind::None;
  std::string station;             // NAME
  std::string configFile;          // -c's value (Install, Run); empty when there is none
  std::vector<std::string> rest;   // Run: the arguments without -service NAME, for the recorder
  std::string error;               // Refused: the line to print, without its line end
};

// Reads the arguments after the program's name (argv[1..]). The switches are whole words
// ("-install-service", "-remove-service", "-service"), each followed by the station's
// NAME; -c FILE as the recorder reads it (any switch whose second character is 'c').
// -install-service takes -c FILE and nothing else, -remove-service nothing else; -service
// leaves the other arguments to the recorder. One service switch at a time.
ServiceCommand parseServiceCommand(const std::vector<std::string>& args);

// Why `station` cannot name a service; empty when it can: it is not empty, starts with
// no '-', is at most kMaxStationName bytes, and holds no control character, '/', '\\' or
// '"' (the service manager refuses the slashes, and the quote would end the command line
// the service is started with).
std::string stationNameProblem(std::string_view station);
inline constexpr std::size_t kMaxStationName = 200;

// The service of a station: "Tunro NAME".
std::string serviceName(std::string_view station);

// The lines that -h and --help print about the service switches, after the usage text.
inline constexpr const char* kServiceUsage =
    "Windows: one service per station, started with Windows:\n"
    "    -install-service NAME -c path\\to\\tunro.conf, -remove-service NAME.\n";
