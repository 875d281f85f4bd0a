// Runs an ordered list of steps over a state and shows one line per step:
// a check mark and the title once an action's outcome is known (green or
// red), and a dim "‣" line for each message. Nothing is shown while an action
// runs. The first failing action ends the run; later steps never run.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/terminal.h"

namespace tarn::step_ui {

template <class State>
class RunSteps {
 public:
  using Action = std::function<Result<State>(State)>;
  using Message = std::function<std::string(const State&)>;

  RunSteps() = default;

  RunSteps step(std::string title, Action action) && {
    steps_.emplace_back(ActionStep{std::move(title), std::move(action)});
    return std::move(*this);
  }
  RunSteps message(Message message) && {
    steps_.emplace_back(std::move(message));
    return std::move(*this);
  }

  // The final state, or the failing action's error (a failed line write ends
  // the run with the write's error, except on the failing action's own line).
  Result<State> run(State state) && {
    auto steps = std::move(steps_);
    for (auto& step : steps) {
      if (auto* action = std::get_if<ActionStep>(&step)) {
        Result<State> next = [&] {
          Action fn = std::move(action->action);
          return fn(std::move(state));
        }();
        if (!next) {
          (void)term_.write_line(result_line(false, action->title));
          return std::unexpected(std::move(next.error()));
        }
        state = std::move(*next);
        if (auto w = term_.write_line(result_line(true, action->title)); !w) {
          return std::unexpected(std::move(w.error()));
        }
      } else {
        Message fn = std::move(std::get<Message>(step));
        if (auto w = term_.write_line(info_line(fn(state))); !w) {
          return std::unexpected(std::move(w.error()));
        }
      }
    }
    return state;
  }

  const Terminal& term() const { return term_; }

 private:
  struct ActionStep {
    std::string title;
    Action action;
  };

  std::string result_line(bool ok, const std::string& title) const {
    return term_.paint("✓", ok ? style::kGreen : style::kRed) + " " + title;
  }
  std::string info_line(const std::string& text) const {
    return term_.paint(" ‣ " + text, style::kDim);
  }

  std::vector<std::variant<ActionStep, Message>> steps_;
  Terminal term_;
};

}  // namespace tarn::step_ui
