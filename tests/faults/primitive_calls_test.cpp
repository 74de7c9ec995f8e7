// Each file primitive of the system over its own system calls, made to fail
// through the platform's table of system calls: one row per fault (which
// call fails at which occurrence, and how) with the failure number the
// primitive must give and what it must leave on disk; then a sweep that
// fails every call each primitive makes, one after the other. After every
// run nothing is left open and nothing is closed twice, and the primitive's
// failure is one that the whole-run fault sweep (primitive_faults.cpp) makes
// that primitive give, so that the whole-run sweep covers what the primitive
// really does.
#include <gtest/gtest.h>

#include <cctype>
#include <vector>

#include "tests/faults/primitive_calls.h"

namespace ctlsync::faults {

namespace {

// The shared scenarios, then the system's own.
const std::vector<Scenario>& AllScenarios() {
  static const std::vector<Scenario> all = [] {
    std::vector<Scenario> scenarios(SharedScenarios().begin(), SharedScenarios().end());
    scenarios.insert(scenarios.end(), SystemScenarios().begin(), SystemScenarios().end());
    return scenarios;
  }();
  return all;
}

const Scenario& ScenarioNamed(std::string_view name) {
  for (const Scenario& scenario : AllScenarios())
    if (scenario.name == name) return scenario;
  ADD_FAILURE() << "no scenario " << name;
  return AllScenarios().front();
}

// Whether the whole-run fault sweep makes the primitive give `failure`.
bool SweptForThePrimitive(Primitive primitive, int failure) {
  for (const PrimitiveFault& fault : AllPrimitiveFaults())
    if (fault.primitive == primitive && fault.failure == failure) return true;
  return false;
}

struct Outcome {
  int failure = 0;
  std::string state;
  std::vector<CallFault> calls;
};

// The scenario in a fresh directory with the faults planned; checks what
// holds for every run of it, and with `swept_failure`, that a failure is one
// the whole-run sweep makes the primitive give.
Outcome RunScenario(const Scenario& scenario, const std::vector<CallFault>& plan, bool swept_failure) {
  SystemFiles& system = TheSystemFiles();
  Outcome outcome;
  const program::TempDir directory;
  const program::InDirectory in_directory(directory.path());
  Held held;
  {
    CallFaults faults;
    scenario.prepare(directory, system, held);
    const bool had_file = held.file != nullptr;
    faults.Plan(plan);
    outcome.failure = scenario.act(system, held);
    const std::string handed = std::string(held.file && !had_file ? " +file" : "") + (held.lock ? " +lock" : "");
    // What it handed out is given up with the faults still in.
    held.file.reset();
    held.lock.reset();
    outcome.state = scenario.state(directory, held) + handed;
    outcome.calls = faults.Calls();
    EXPECT_EQ(faults.UnmetFaults(), 0) << "a planned fault never came";
    EXPECT_EQ(faults.ClosesOfNothing(), 0) << "something was closed twice";
    EXPECT_EQ(faults.LeftOpen(), std::vector<std::string>{}) << "something was left open";
  }
  if (held.path.find(".ctlsync-") != std::string::npos) system.Remove(held.path);
  if (swept_failure && scenario.primitive && outcome.failure != 0) {
    EXPECT_TRUE(SweptForThePrimitive(*scenario.primitive, outcome.failure))
        << PrimitiveName(*scenario.primitive) << " gives " << outcome.failure
        << ", which the whole-run sweep never makes it give (primitive_faults.cpp)";
  }
  return outcome;
}

std::string TestName(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace

void PrintTo(const Row& row, std::ostream* out) { *out << row.scenario << " with " << Describe(row.faults); }
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

namespace {

class PrimitiveCalls : public testing::TestWithParam<Row> {};

TEST_P(PrimitiveCalls, GiveTheFailureAndLeaveNothingOpen) {
  const Row& row = GetParam();
  SCOPED_TRACE(std::string(row.scenario) + " with " + Describe(row.faults));
  const Outcome outcome = RunScenario(ScenarioNamed(row.scenario), row.faults, true);
  EXPECT_EQ(outcome.failure, row.expected);
  EXPECT_EQ(outcome.state, row.state);
}

INSTANTIATE_TEST_SUITE_P(Rows, PrimitiveCalls, testing::ValuesIn(SystemRows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return TestName(std::to_string(info.index) + "_" + info.param.scenario + "_" +
                                           Describe(info.param.faults));
                         });

// Every system call each primitive makes fails in turn, with an error any
// call can meet: the primitive gives a failure or gets round it, and leaves
// nothing open.
class PrimitiveCallSweep : public testing::TestWithParam<Scenario> {};

TEST_P(PrimitiveCallSweep, EveryCallFailingInTurnLeavesNothingOpen) {
  const Scenario& scenario = GetParam();
  const Outcome reference = RunScenario(scenario, {}, false);
  for (const CallFault& call : reference.calls) {
    std::vector<std::vector<CallFault>> plans = {{{call.call, call.occurrence, kAnyError}}};
    if (call.call == kWriteCall) plans.push_back({{call.call, call.occurrence, 0, CallEffect::kWritesNothing}});
    for (const std::vector<CallFault>& plan : plans) {
      SCOPED_TRACE(std::string(scenario.name) + " with " + Describe(plan));
      RunScenario(scenario, plan, false);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Primitives, PrimitiveCallSweep, testing::ValuesIn(AllScenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return TestName(info.param.name); });

// A system's own scenario of a shared one's name would never be run by rows.
TEST(PrimitiveScenarios, EachNameIsOneScenario) {
  const std::vector<Scenario>& scenarios = AllScenarios();
  for (auto one = scenarios.begin(); one != scenarios.end(); ++one)
    for (auto other = one + 1; other != scenarios.end(); ++other)
      EXPECT_STRNE(one->name, other->name);
}

}  // namespace
}  // namespace ctlsync::faults
