/*
 * Turns the process arguments into one command's result: run parses them (or exits on help,
 * version and usage errors) and hands the parsed command to exec, which installs logging and
 * dispatches the command variant to its handler. Commands that talk to the service get the
 * configuration loaded first through with_config, so a missing or unreadable configuration ends
 * them before their handler runs.
 */
#include "cli/run.h"

#include <type_traits>

#include "cli/commands.h"
#include "cli/parser.h"
#include "core/log.h"

namespace tarn::cli {
namespace {

// Merges the call operators of all given lambdas into one visitor, so std::visit calls the lambda
// whose parameter type matches the active alternative.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduction guide: Overload{...} takes its base types from the lambdas it is given.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Commands that need the configuration load it before anything else, and a
// failure is the command's result as it stands.
template <class Body>
Result<> with_config(Body body) {
  auto config = config::TarnCLIConfig::load();
  if (!config) return fail(std::move(config.error()));
  return body(*config);
}

}  // namespace

Result<> run(const std::vector<std::string>& args) { return exec(parse_or_exit(args)); }

Result<> exec(Cli cli) {
  log::install();
  // The command's records keep their place among its prompts and messages.
  log::Synchronous in_place;
  return std::visit(
      Overload{
          [](const commands::Run& c) {
            return with_config([&](const auto& config) { return handle_run(c, config); });
          },
          [](const commands::Auth& c) {
            // Any Auth alternative other than login ends with the error below, without loading the
            // configuration.
            if (std::holds_alternative<commands::AuthLogin>(c)) return handle_login();
            return Result<>(fail("Logout functionality not yet implemented"));
          },
          [](const commands::Init&) { return handle_init_command(false); },
          [](const commands::InitDev&) { return handle_init_command(true); },
          [](const commands::Examples& c) { return examples::main(c.folder); },
          [](const commands::Spaces& c) {
            return with_config([&](const auto& config) { return handle_spaces(c, config); });
          },
          [](const commands::Deployments& c) {
            return with_config([&](const auto& config) { return handle_deployments(c, config); });
          },
          [](const commands::Clusters& c) {
            return with_config([&](const auto& config) { return handle_clusters(c, config); });
          },
      },
      cli.command);
}

}  // namespace tarn::cli
