/*
 * Builds the static command tree that the parser walks and that help is printed from. Each
 * `Command` carries its name, short and long about text, its `Arg` list and its subcommands. Small
 * helpers compose each `Arg`: `option` makes a long option, while `required` and `one_of` mark it
 * as required or as part of an exactly-one-of group. `build` assembles the commands in the order
 * the root help lists them. `with_help` then adds a help subcommand to each command with children,
 * and `root` builds the tree once and hands out that same instance.
 */
#include "cli/parser_tree.h"

#include <utility>

namespace tarn::cli::tree {
namespace {

// Printed for "run --help" and the help subcommand; "-h" prints the shorter about instead, so the
// two first lines differ on purpose.
constexpr std::string_view kRunLongAbout =
    "Run an sorvane job remotely on the configured Sorvane cloud platform\n"
    "\n"
    "This command behaves pretty much like a simple call to `python ...`, as if `tarn run` was simply\n"
    "an alias to a call to the `python` binary. This job file can be a normal Python script (executed with\n"
    "the Pythonic `if __name__ == \"__main__\": ...` pattern) using a Python CLI library of\n"
    "your choice (e.g. `argparse` which is available on the std library).\n"
    "\n"
    "`tarn` will execute your Python workload as an Sorvane job remotely on the Sorvane cloud platform. In addition to the\n"
    "usual functionality of running just `python` on your local machine, it also manages:\n"
    "\n"
    "1. Virtual Environment: `tarn` will run your code in the same Virtual Environment as what it would be if run remotely with `tarn run ...`\n"
    "2. Persisted Logs/Metrics: `tarn` will persist your run's logs and metrics on the Sorvane Platform\n"
    "3. Managed Infrastructure: `tarn` will automatically find the appropriate machine type and handle job autoscaling\n"
    "\n"
    "Example:\n"
    "\n"
    "    // Equivalent to `python job.py --name \"John\" --count 5`\n"
    "    $ tarn run --deployment my-deployment --cluster my-cluster job.py --name \"John\" --count 5\n";

// Printed exactly as written for "spaces --help" and "help spaces"; every line break here appears
// in the output.
constexpr std::string_view kSpacesLongAbout =
    "Manage spaces on the Sorvane cloud platform.\n"
    "This command provides operations for managing your spaces in the Sorvane cloud.\n"
    "Spaces allow you to organize your projects and resources in the Sorvane cloud.\n"
    "Example:\n"
    "    $ tarn spaces create --name my-space\n"
    "    $ tarn spaces list\n"
    "    $ tarn spaces show --name my-space\n";

// The test expects the delete example with exactly four spaces of indent, so indentation in these
// examples is part of the output.
constexpr std::string_view kDeploymentsLongAbout =
    "Manage deployments on the Sorvane cloud platform.\n"
    "\n"
    "This command provides operations for managing your deployments in the Sorvane cloud.\n"
    "Deployments allow you to manage your applications and services in the Sorvane cloud.\n"
    "\n"
    "Example:\n"
    "    $ tarn deployments create --name my-app --type kubernetes\n"
    "    $ tarn deployments list\n"
    "    $ tarn deployments delete --id deploy-12345678\n"
    "    $ tarn deployments delete --name my-app\n"
    "    $ tarn deployments show --name my-app\n";

// The tests look for each of the four example lines by its leading "    $ tarn clusters <sub>"
// prefix.
constexpr std::string_view kClustersLongAbout =
    "Manage compute clusters in your Sorvane deployments.\n"
    "\n"
    "This command provides operations for managing compute clusters in your deployments.\n"
    "Clusters let you run Sorvane jobs on scalable compute resources.\n"
    "\n"
    "Example:\n"
    "    $ tarn clusters create --deployment my-deployment --name my-cluster --nodes 3\n"
    "    $ tarn clusters list --deployment my-deployment\n"
    "    $ tarn clusters delete --deployment my-deployment --cluster my-cluster\n"
    "    $ tarn clusters show --deployment my-deployment --cluster my-cluster\n";

// The id and the long name are the same string, so "--deployment" fills the argument with id
// "deployment". The result has no short name and is neither required nor grouped until a helper
// below sets that.
Arg option(std::string_view name, std::string_view value_name, std::string_view help) {
  return Arg{.id = name, .long_name = name, .value_name = value_name, .help = help};
}

// A required option with no default is listed after `[OPTIONS]` in usage and, if absent, ends
// parsing with a usage error naming it.
Arg required(Arg arg) {
  arg.required = true;
  return arg;
}

// Args that carry the same group string must appear exactly once between them. In spaces show and
// deployments delete, "id|name" makes both "neither" and "both" usage errors.
Arg one_of(std::string_view group, Arg arg) {
  arg.exactly_one_of = group;
  return arg;
}

// Appends the `help` subcommand to every command that holds subcommands.
Command with_help(Command command) {
  // Leaf commands such as run, init and examples are returned unchanged, so they get no help
  // subcommand.
  if (command.subcommands.empty()) return command;
  // Children are handled first, each getting its own help. The help added next has no subcommands,
  // so it is never itself given one.
  for (Command& sub : command.subcommands) sub = with_help(std::move(sub));
  // Added after the existing children, so help is always listed last. Its trailing `COMMAND`
  // argument takes a whole path, as in "help spaces show".
  command.subcommands.push_back(Command{
      .name = "help",
      .about = "Print this message or the help of the given subcommand(s)",
      .help_command = true,
      .args = {Arg{.id = "command",
                   .value_name = "COMMAND",
                   .help = "Print help for the subcommand(s)",
                   .trailing = true}},
  });
  return command;
}

// The order of the root's subcommands below is the order the root help lists them in.
Command build() {
  // Args without a long name are positional: the entry file is required, and the trailing
  // `entrypoint_args` collects every job word from the first one on. Executor values are matched
  // exactly, so "EC2" is rejected; with no value given the field stays absent.
  Command run{
      .name = "run",
      .about = "Run an Sorvane job on the cloud platform",
      .long_about = kRunLongAbout,
      .args =
          {
              required(Arg{.id = "entrypoint_file",
                           .value_name = "ENTRYPOINT_FILE",
                           .help = "Path to the Python file to execute as the Sorvane job"}),
              option("deployment", "DEPLOYMENT",
                     "Deployment name to run the job in (optional, defaults to deployment name "
                     "when setup with `tarn init`)"),
              option("cluster", "CLUSTER",
                     "Cluster name to run the job on (optional, defaults to cluster name when "
                     "setup with `tarn init`)"),
              Arg{.id = "remote-executor",
                  .long_name = "remote-executor",
                  .value_name = "REMOTE_EXECUTOR",
                  .help = "Specify the execution environment (optional, defaults to EC2)",
                  .possible_values = {"docker", "ec2", "ray"}},
              Arg{.id = "entrypoint_args",
                  .value_name = "ENTRYPOINT_ARGS",
                  .help = "Arguments passed to the job function in --param value format These "
                          "arguments must match the parameters defined in your Python file "
                          "Example: --name \"John Doe\" --count 5",
                  .trailing = true},
          },
  };

  // Login and logout take no arguments; `with_help` still adds a help subcommand because auth has
  // children.
  Command auth{
      .name = "auth",
      .about = "Authentication commands",
      .subcommands = {{.name = "login", .about = "Login to your account"},
                      {.name = "logout", .about = "Logout from your account"}},
  };

  Command init{.name = "init",
               .about = "Configure `tarn` to work with your Sorvane cloud account"};
  // Hidden keeps init-dev out of the root help listing, yet it still parses and "help init-dev"
  // still prints its help.
  Command init_dev{
      .name = "init-dev",
      .about = "Configure `tarn` to work with your Sorvane cloud development environment",
      .hidden = true};

  // No about text, so the root help shows "examples" with no description; its one positional
  // folder is required, and a second word is a usage error.
  Command examples{
      .name = "examples",
      .args = {required(Arg{.id = "folder",
                            .value_name = "FOLDER",
                            .help = "Path to a folder where an example project should be dumped "
                                    "into"})},
  };

  // create requires a name; show needs exactly one of id or name.
  Command spaces{
      .name = "spaces",
      .about = "Manage spaces on the Sorvane cloud platform",
      .long_about = kSpacesLongAbout,
      .subcommands =
          {
              {.name = "create",
               .about = "Create a new space",
               .args = {required(option("name", "NAME", "Name of the space to create"))}},
              {.name = "list", .about = "List all spaces"},
              {.name = "show",
               .about = "Show details for a specific space",
               .args = {one_of("id|name",
                               option("id", "ID", "ID of the space to show (one of these is "
                                                  "required)")),
                        one_of("id|name",
                               option("name", "NAME",
                                      "Name of the space to show (one of these is required)"))}},
          },
  };

  // When "--type" is omitted, the parsed command still holds "kubernetes". Any other value, even
  // one differing only in case, is rejected with the admitted list.
  Command deployments{
      .name = "deployments",
      .about = "Manage deployments on the Sorvane cloud platform",
      .long_about = kDeploymentsLongAbout,
      .subcommands =
          {
              {.name = "create",
               .about = "Create a new deployment",
               .args = {required(option("name", "NAME", "Deployment name")),
                        Arg{.id = "type",
                            .long_name = "type",
                            .value_name = "type",
                            .help = "Deployment type",
                            .default_value = "kubernetes",
                            .possible_values = {"kubernetes"}}}},
              {.name = "list", .about = "List all deployments"},
              {.name = "delete",
               .about = "Delete a deployment",
               .args = {one_of("id|name",
                               option("id", "ID",
                                      "Name or ID of the deployment to delete (one of these is "
                                      "required)")),
                        one_of("id|name",
                               option("name", "NAME",
                                      "Name of the deployment to delete (one of these is "
                                      "required)"))}},
              {.name = "show",
               .about = "Show details for a specific deployment",
               .args = {option("name", "NAME",
                               "Name of the deployment to show (optional, defaults to deployment "
                               "name from config)")}},
          },
  };

  // Every deployment and cluster option here is optional except create's name and nodes, so list,
  // delete and show parse with no options at all.
  Command clusters{
      .name = "clusters",
      .about = "Manage clusters in a deployment",
      .long_about = kClustersLongAbout,
      .subcommands =
          {
              {.name = "create",
               .about = "Create a new cluster in a deployment",
               .args =
                   {
                       option("deployment", "DEPLOYMENT",
                              "Deployment name or ID where the cluster will be created "
                              "(optional, defaults to deployment from config)"),
                       required(option("name", "NAME", "Name for the new cluster")),
                       [] {
                         // No helper sets the value kind, so the arg is built and changed in place
                         // inside an immediately called lambda.
                         Arg nodes = required(
                             option("nodes", "NODES", "Number of nodes in the cluster"));
                         // The value is converted to a 32-bit integer: decimal digits with an
                         // optional sign, from -2147483648 to 2147483647. Hex, fractions, spaces
                         // and empty values are rejected.
                         nodes.kind = ValueKind::I32;
                         return nodes;
                       }(),
                       option("pod-templates-file", "POD_TEMPLATES_FILE",
                              "Path to a YAML file containing Ray pod templates (headTemplate "
                              "and workerTemplate)"),
                   }},
              {.name = "list",
               .about = "List all clusters in a deployment",
               .args = {option("deployment", "DEPLOYMENT",
                               "Deployment name or ID to list clusters from (optional, defaults "
                               "to deployment from config)")}},
              {.name = "delete",
               .about = "Delete a cluster",
               .args = {option("deployment", "DEPLOYMENT",
                               "Deployment name or ID that contains the cluster (optional, "
                               "defaults to deployment from config)"),
                        option("cluster", "CLUSTER",
                               "Cluster name or ID to delete (optional, defaults to cluster name "
                               "from config)")}},
              {.name = "show",
               .about = "Show details for a specific cluster",
               .args = {option("deployment", "DEPLOYMENT",
                               "Deployment name or ID that contains the cluster (optional, "
                               "defaults to deployment from config)"),
                        option("cluster", "CLUSTER",
                               "Cluster name or ID to show (optional, defaults to cluster name "
                               "from config)")}},
          },
  };

  // Only the root sets `version`, so "-V" and "--version" are accepted there alone. `with_help`
  // runs last over the whole tree so every level with children is covered.
  return with_help(Command{
      .name = kRootName,
      .about = "CLI for the Sorvane cloud platform",
      .version = true,
      .subcommands = {std::move(run), std::move(auth), std::move(init), std::move(init_dev),
                      std::move(examples), std::move(spaces), std::move(deployments),
                      std::move(clusters)},
  });
}

}  // namespace

const Command& root() {
  // A function-local static is built on the first call with thread-safe initialisation, and later
  // calls return a reference to that same tree for the rest of the program.
  static const Command tree = build();
  return tree;
}

}  // namespace tarn::cli::tree
