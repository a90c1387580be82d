// The service switches of the command line: what each asks for, and how they are refused.
#include "settings/servicecmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = ServiceCommand::Kind;

// Each row runs through parseServiceCommand once, and all four results are compared, so a row also
// proves what must stay empty. A service switch counts wherever it stands: after "-g" or "-cfg
// jazz.conf" it is still found.
TEST(ServiceCommand, WhatTheSwitchesAskFor) {
  // configFile is the value that follows -c or -cfg. Under Kind::Run the pair is also kept in
  // rest, because the recorder has to read it again; under Kind::Install rest stays empty.
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string station, configFile;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, Kind::None, "", "", {}},
      {{"-c", "tunro.conf", "-g"}, Kind::None, "", "", {}},
      // Whole words only: the recorder's rule of the second character does not make a
      // service switch of "-s" or "-r".
      {{"-s", "x", "-r", "y", "-install"}, Kind::None, "", "", {}},
      {{"-install-service", "jazz", "-c", "C:\\Radio\\jazz.conf"}, Kind::Install, "jazz", "C:\\Radio\\jazz.conf", {}},
      {{"-cfg", "jazz.conf", "-install-service", "Radio Jazz é"}, Kind::Install, "Radio Jazz é", "jazz.conf", {}},
      {{"-remove-service", "jazz"}, Kind::Remove, "jazz", "", {}},
      // The service manager's command line: the rest is the recorder's.
      {{"-service", "jazz", "-c", "C:\\Radio\\jazz.conf"}, Kind::Run, "jazz", "C:\\Radio\\jazz.conf",
       {"-c", "C:\\Radio\\jazz.conf"}},
      {{"-g", "-service", "jazz"}, Kind::Run, "jazz", "", {"-g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ServiceCommand command = parseServiceCommand(c.args);
    // The parser's own error is printed when the kinds differ, so a row refused by mistake says
    // why.
    EXPECT_EQ(c.kind, command.kind) << command.error;
    EXPECT_EQ(c.station, command.station);
    EXPECT_EQ(c.configFile, command.configFile);
    EXPECT_EQ(c.rest, command.rest);
  }
}

// Messages are compared whole, so any change of wording must be made here too. The rows also fix
// which complaint wins: after -install-service a "-c" is not taken as the NAME, and a "-c" without
// a value is reported as a stray argument, not as a missing configuration file.
TEST(ServiceCommand, WrongUsesAreRefusedWithTheirReason) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-install-service"}, "-install-service needs the station's NAME: tunro -install-service NAME -c path\\to\\tunro.conf"},
      {{"-install-service", "-c", "x.conf"}, "-install-service needs the station's NAME: tunro -install-service NAME -c path\\to\\tunro.conf"},
      {{"-install-service", "jazz"}, "-install-service needs -c with the station's configuration file: tunro -install-service NAME -c path\\to\\tunro.conf"},
      {{"-install-service", "jazz", "-c"}, "-install-service takes nothing but NAME -c path\\to\\tunro.conf: `-c' is not for it."},
      {{"-install-service", "jazz", "-c", "x.conf", "-g"}, "-install-service takes nothing but NAME -c path\\to\\tunro.conf: `-g' is not for it."},
      {{"-remove-service", "jazz", "-c", "x.conf"}, "-remove-service takes nothing but NAME: `-c' is not for it."},
      {{"-remove-service", "jazz", "-service", "pop"}, "One service switch at a time: `-remove-service' and `-service'."},
      {{"-service", ""}, "-service needs the station's NAME: tunro -service NAME"},
      {{"-remove-service", "a/b"}, "Bad service name `a/b': it holds a '/'."},
      {{"-remove-service", "a\\b"}, "Bad service name `a\\b': it holds a '\\'."},
      {{"-remove-service", "a\"b"}, "Bad service name `a\"b': it holds a '\"'."},
      {{"-remove-service", "a\tb"}, "Bad service name `a\tb': it holds a control character."},
      {{"-remove-service", std::string(201, 'x')}, "Bad service name `" + std::string(201, 'x') + "': it is longer than 200 bytes."},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ServiceCommand command = parseServiceCommand(args);
    EXPECT_EQ(Kind::Refused, command.kind);
    EXPECT_EQ(error, command.error);
  }
  // The bound is inclusive: 200 bytes pass, and the 201 of the table's last row are refused. It
  // counts bytes, so a letter such as é in UTF-8 uses up two.
  EXPECT_EQ("", stationNameProblem(std::string(200, 'x')));
  EXPECT_EQ("Tunro jazz", serviceName("jazz"));
}

}  // namespace
