// The service switches of the command line.
#include "settings/servicecmd.h"

#include <algorithm>

namespace {

constexpr std::string_view kSwitches[] = {"-install-service", "-remove-service", "-service"};

bool isServiceSwitch(std::string_view arg) {
  return std::find(std::begin(kSwitches), std::end(kSwitches), arg) != std::end(kSwitches);
}

// -c as the recorder reads it: only the second character names a switch ("-cfg" is -c).
bool isConfigSwitch(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-' && arg[1] == 'c'; }

ServiceCommand refused(std::string error) {
  ServiceCommand command;
  command.kind = ServiceCommand::Kind::Refused;
  command.error = std::move(error);
  return command;
}

}  // namespace

std::string stationNameProblem(std::string_view station) {
  if (station.empty()) return "it is empty";
  if (station.front() == '-') return "it starts with '-'";
  if (station.size() > kMaxStationName) return "it is longer than " + std::to_string(kMaxStationName) + " bytes";
  for (const char c : station) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "it holds a control character";
    if (c == '/' || c == '\\' || c == '"') return std::string("it holds a '") + c + "'";
  }
  return {};
}

std::string serviceName(std::string_view station) { return "Tunro " + std::string(station); }

ServiceCommand parseServiceCommand(const std::vector<std::string>& args) {
  std::size_t at = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!isServiceSwitch(args[i])) continue;
    if (at != args.size()) return refused("One service switch at a time: `" + args[at] + "' and `" + args[i] + "'.");
    at = i;
  }
  if (at == args.size()) return {};

  const std::string& which = args[at];
  ServiceCommand command;
  command.kind = which == "-install-service" ? ServiceCommand::Kind::Install
                 : which == "-remove-service" ? ServiceCommand::Kind::Remove
                                              : ServiceCommand::Kind::Run;
  const char* usage = command.kind == ServiceCommand::Kind::Install ? " NAME -c path\\to\\tunro.conf" : " NAME";
  if (at + 1 >= args.size() || args[at + 1].empty() || args[at + 1][0] == '-')
    return refused(which + " needs the station's NAME: tunro " + which + usage);
  command.station = args[at + 1];
  if (const std::string problem = stationNameProblem(command.station); !problem.empty())
    return refused("Bad service name `" + command.station + "': " + problem + ".");

  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == at || i == at + 1) continue;
    if (command.kind != ServiceCommand::Kind::Remove && isConfigSwitch(args[i]) && i + 1 < args.size() &&
        !args[i + 1].empty() && args[i + 1][0] != '-') {
      command.configFile = args[i + 1];
      if (command.kind == ServiceCommand::Kind::Run) command.rest.insert(command.rest.end(), {args[i], args[i + 1]});
      ++i;
      continue;
    }
    if (command.kind == ServiceCommand::Kind::Run) {
      command.rest.push_back(args[i]);
      continue;
    }
    return refused(which + " takes nothing but" + usage + ": `" + args[i] + "' is not for it.");
  }
  if (command.kind == ServiceCommand::Kind::Install && command.configFile.empty())
    return refused(which + " needs -c with the station's configuration file: tunro " + which + usage);
  return command;
}
