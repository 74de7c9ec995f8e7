#include "services/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ctlsync {
namespace {

class EnvironmentValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DD_DIR", "dd_dir", "DD_DIRX"}) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvironmentValueTest, UnsetAndEmptyBothGiveTheEmptyString) {
  EXPECT_EQ(EnvironmentValue("DD_DIR"), "");
  setenv("DD_DIR", "", 1);
  EXPECT_EQ(EnvironmentValue("DD_DIR"), "");
}

TEST_F(EnvironmentValueTest, MatchesTheNameExactly) {
  setenv("dd_dir", "lower", 1);
  setenv("DD_DIRX", "longer", 1);
  EXPECT_EQ(EnvironmentValue("DD_DIR"), "");
  setenv("DD_DIR", "/data/dir", 1);
  EXPECT_EQ(EnvironmentValue("DD_DIR"), "/data/dir");
}

TEST_F(EnvironmentValueTest, GivesAValueWithEqualsSignsWhole) {
  setenv("DD_DIR", "a=b=c", 1);
  EXPECT_EQ(EnvironmentValue("DD_DIR"), "a=b=c");
}

TEST_F(EnvironmentValueTest, RefusesNamesThatCannotBeNames) {
  for (const char* name : {"", "DD DIR", "DD=DIR"}) {
    try {
      EnvironmentValue(name);
      ADD_FAILURE() << "no failure for \"" << name << "\"";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number, kIllegalFunctionCall) << name;
    }
  }
}

}  // namespace
}  // namespace ctlsync
