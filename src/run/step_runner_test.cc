/*
 * Tests RunSteps through captured standard output: the order of result and information lines, and
 * that a failure stops every later step and message. It also checks that an empty list writes
 * nothing and that the styling codes are exact when colour is forced.
 */
#include "run/step_runner.h"

#include <gtest/gtest.h>

#include "testing/stdout_capture.h"

namespace tarn::step_ui {
namespace {

using State = std::vector<std::string>;  // a trace of what ran

// Action that records its name in the trace, so the final state shows which actions ran and in
// what order.
RunSteps<State>::Action append(std::string what) {
  return [what](State s) -> Result<State> {
    s.push_back(what);
    return s;
  };
}

TEST(RunSteps, ShowsResultAndInformationLinesInOrder) {
  std::string title = "First";
  testing::StdoutCapture out;
  // A message before any action sees the initial empty state, and one after an action sees that
  // action's output, as "before: 0" and "after: a" show.
  auto runner = RunSteps<State>()
                    .message([](const State& s) { return "before: " + std::to_string(s.size()); })
                    .step(title, append("a"))
                    .message([](const State& s) { return "after: " + s.back(); })
                    .message([](const State&) { return std::string("again"); })
                    .step("Second", append("b"));
  title = "changed";  // the title was copied
  auto result = std::move(runner).run({});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (State{"a", "b"}));
  EXPECT_EQ(out.text(), " ‣ before: 0\n✓ First\n ‣ after: a\n ‣ again\n✓ Second\n");
}

TEST(RunSteps, FirstFailureStopsEverything) {
  bool later_ran = false;
  testing::StdoutCapture out;
  auto result = RunSteps<State>()
                    .step("Boom", [](State) -> Result<State> { return fail("it broke"); })
                    .message([&](const State&) {
                      later_ran = true;
                      return std::string("never");
                    })
                    .step("Never", [&](State s) -> Result<State> {
                      later_ran = true;
                      return s;
                    })
                    .run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "it broke");
  EXPECT_FALSE(later_ran);
  // Without styling, the failed step's mark is the same check mark as a success; only the colour
  // differs.
  EXPECT_EQ(out.text(), "✓ Boom\n");
}

TEST(RunSteps, EmptyListWritesNothing) {
  testing::StdoutCapture out;
  auto result = RunSteps<State>().run({"x"});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, State{"x"});
  EXPECT_EQ(out.text(), "");
}

TEST(RunSteps, StyledLines) {
  // Colour is forced before the runner, and with it its Terminal, is built, and it is removed once
  // the run is over.
  setenv("CLICOLOR_FORCE", "1", 1);
  testing::StdoutCapture out;
  auto result = RunSteps<State>()
                    .step("Ok", append("a"))
                    .message([](const State&) { return std::string("info"); })
                    .step("Bad", [](State) -> Result<State> { return fail("no"); })
                    .run({});
  unsetenv("CLICOLOR_FORCE");
  // Green 32 marks the success, dim 2 the information line and red 31 the failure, each reset with
  // 0.
  EXPECT_EQ(out.text(),
            "\x1b[32m✓\x1b[0m Ok\n\x1b[2m ‣ info\x1b[0m\n\x1b[31m✓\x1b[0m Bad\n");
}

}  // namespace
}  // namespace tarn::step_ui
