// A folder outside the save folder, with one file that nobody may touch: what a link in
// the save folder points at, checked to be exactly as it was made after a run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "tests/e2e/recorder.h"
#include "tests/support/subprocess.h"

namespace e2e {

class Outside {
 public:
  Outside() { testsupport::writeFile(victim(), "precious"); }
  std::string victim() const { return dir_.file("victim"); }
  std::string absent() const { return dir_.file("absent"); }
  const std::string& path() const { return dir_.path(); }
  // Still exactly as it was made.
  void expectUntouched() const {
    EXPECT_TRUE(sameBytes("precious", testsupport::readFile(victim())));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
  }

 private:
  testsupport::ScratchDir dir_{"outside"};
};

}  // namespace e2e
