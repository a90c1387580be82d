// A station recorded as a service, and the event log.
#include "recording/service.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform_service.h"

// Refused and a service that ran return from within the switch; the other kinds leave an outcome
// whose message and exit status are settled at the end.
int runServiceCommand(const ServiceCommand& command, const char* program,
                      const std::function<int(int, char**)>& record) {
  const std::string service = serviceName(command.station);
  platform::ServiceOutcome outcome;
  switch (command.kind) {
    case ServiceCommand::Kind::None:
      break;
    case ServiceCommand::Kind::Refused:
      std::fprintf(stderr, "%s\n", command.error.c_str());
      return 1;
    case ServiceCommand::Kind::Install:
      outcome = platform::installService(service, command.station, command.configFile);
      break;
    case ServiceCommand::Kind::Remove:
      outcome = platform::removeService(service);
      break;
    case ServiceCommand::Kind::Run: {
      // The recorder's own arguments, as main got them.
      std::vector<std::string> words = command.rest;
      // Inserted before any pointer is taken, as inserting can move the strings. Two words in
      // `rest` give argc 3 and four argv entries, the last one null.
      words.insert(words.begin(), program);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      const int argc = static_cast<int>(words.size());
      std::string why;
      // The lambda refers to argc and argv of this block, and argv points into `words`, so neither
      // vector may change while record() runs. An empty status means there is no exit code to pass
      // on, and `why` goes into the message.
      const std::optional<int> status = platform::runService(
          service, command.configFile, command.station, [&] { return record(argc, argv.data()); }, why);
      if (status) return *status;
      outcome.message = "Cannot run as the service `" + service + "': " + why + ".\n";
      break;
    }
  }
  std::fputs(outcome.message.c_str(), outcome.done ? stdout : stderr);
  return outcome.done ? 0 : 1;
}

void openEventLogWhenAsked(const CommandLine& settings) {
  std::string why;
  // A failure to open the event log is reported and the program carries on.
  if (settings.eventLog != 0 && !platform::openEventLog(configFile, why))
    std::fprintf(stderr, "Key `eventlog' in config file: %s; ignored.\n", why.c_str());
}
