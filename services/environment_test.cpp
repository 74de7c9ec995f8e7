/*
 * Tries the lookup on the platform's own environment, which the tests change through the support
 * helpers.
 */
#include "services/environment.h"

#include <gtest/gtest.h>

#include "tests/support/environment_variables.h"

namespace ctlsync {
namespace {

using test_support::RemoveVariable;
using test_support::SetVariable;

class EnvironmentValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell or left by another test would change the results, so the
    // names are removed before and after each test.
    for (const char* name : {"DD_DIR", "dd_dir", "DD_DIRX"}) RemoveVariable(name);
  }
  void TearDown() override { SetUp(); }

  Environment& environment_ = SystemPlatform().environment;
};

TEST_F(EnvironmentValueTest, UnsetAndEmptyBothGiveTheEmptyString) {
  EXPECT_EQ(EnvironmentValue(environment_, "DD_DIR"), "");
  SetVariable("DD_DIR", "");
  EXPECT_EQ(EnvironmentValue(environment_, "DD_DIR"), "");
}

TEST_F(EnvironmentValueTest, MatchesTheNameExactly) {
  SetVariable("dd_dir", "lower");
  SetVariable("DD_DIRX", "longer");
  EXPECT_EQ(EnvironmentValue(environment_, "DD_DIR"), "");
  SetVariable("DD_DIR", "/data/dir");
  EXPECT_EQ(EnvironmentValue(environment_, "DD_DIR"), "/data/dir");
}

TEST_F(EnvironmentValueTest, GivesAValueWithEqualsSignsWhole) {
  // Only the "=" right after the name splits the entry DD_DIR=a=b=c; the later ones belong to the
  // value.
  SetVariable("DD_DIR", "a=b=c");
  EXPECT_EQ(EnvironmentValue(environment_, "DD_DIR"), "a=b=c");
}

TEST_F(EnvironmentValueTest, RefusesNamesThatCannotBeNames) {
  for (const char* name : {"", "DD DIR", "DD=DIR"}) {
    try {
      EnvironmentValue(environment_, name);
      // Reached only when nothing was raised; the loop still goes on to the other names.
      ADD_FAILURE() << "no failure for \"" << name << "\"";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number, kIllegalFunctionCall) << name;
    }
  }
}

}  // namespace
}  // namespace ctlsync
