/*
 * Tests the pure `parse` function with tables of argument lists. Each case is given a program path
 * by the `tarn` helper and then passed to `parse`. A resulting `Cli` is flattened by `describe`
 * into one line and compared as a string. A resulting `ParseExit` is taken through `exit_of` and
 * checked for status, stream and text. `exit_of` records a failure whenever a command value comes
 * back, so every help and error case also proves that no command was produced. Help texts are
 * checked whole, by prefix or by contained lines.
 */
#include "cli/parser.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::cli {
namespace {

using Args = std::vector<std::string>;

// Gathers several lambdas into one callable that inherits every `operator()`, so `std::visit`
// sends each variant alternative to the lambda taking that type; C++20 aggregate deduction lets
// `Overload{...}` be written without a deduction guide.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// An absent optional prints as "-". A present empty value prints as nothing, as in "deployment="
// below. A present "-" also prints as "-".
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// A compact, readable form of a command value, so a table can state it.
std::string describe(const Cli& cli) {
  using namespace commands;
  // `std::visit` requires every arm to return the same type, which is why each literal is wrapped
  // in `std::string` instead of being returned as `const char*`.
  return std::visit(
      Overload{
          [](const Run& r) {
            // The executor enum value is cast to `int` and used to index this array, so these
            // names must follow the enum's order; the docker, ec2 and ray rows in the first table
            // check each index.
            const char* executors[] = {"docker", "ec2", "ray"};
            // Job arguments are joined with commas, so "args=[]" means none. An argument with
            // spaces stays one item, e.g. "args=[John Doe]".
            return fmt::format("run file={} deployment={} cluster={} executor={} args=[{}]",
                               r.entrypoint_file, opt(r.deployment), opt(r.cluster),
                               r.remote_executor ? executors[static_cast<int>(*r.remote_executor)]
                                                 : "-",
                               fmt::join(r.entrypoint_args, ","));
          },
          [](const Auth& a) {
            // Only `AuthLogin` is tested for; every other alternative of `Auth` prints as logout.
            return std::string(std::holds_alternative<AuthLogin>(a) ? "auth login" : "auth logout");
          },
          [](const Init&) { return std::string("init"); },
          [](const InitDev&) { return std::string("init-dev"); },
          [](const Examples& e) { return fmt::format("examples folder={}", e.folder); },
          [](const Spaces& s) {
            // `Spaces`, `Deployments` and `Clusters` are each a variant of their subcommand
            // structs, so each is visited again with its own `Overload`.
            return std::visit(
                Overload{
                    [](const SpaceCreate& c) { return fmt::format("spaces create name={}", c.name); },
                    [](const SpaceList&) { return std::string("spaces list"); },
                    [](const SpaceShow& c) {
                      return fmt::format("spaces show id={} name={}", opt(c.id), opt(c.name));
                    },
                },
                s);
          },
          [](const Deployments& d) {
            return std::visit(
                Overload{
                    [](const DeploymentCreate& c) {
                      return fmt::format("deployments create name={} type={}", c.name, c.type);
                    },
                    [](const DeploymentList&) { return std::string("deployments list"); },
                    [](const DeploymentDelete& c) {
                      return fmt::format("deployments delete id={} name={}", opt(c.id), opt(c.name));
                    },
                    [](const DeploymentShow& c) {
                      return fmt::format("deployments show name={}", opt(c.name));
                    },
                },
                d);
          },
          [](const Clusters& c) {
            return std::visit(
                Overload{
                    [](const ClusterCreate& x) {
                      // `nodes` is printed as the parsed integer, so "0", "-1" and the 32-bit
                      // limits read back exactly as they were typed only if parsing kept their
                      // value.
                      return fmt::format("clusters create deployment={} name={} nodes={} pods={}",
                                         opt(x.deployment), x.name, x.nodes,
                                         opt(x.pod_templates_file));
                    },
                    [](const ClusterList& x) {
                      return fmt::format("clusters list deployment={}", opt(x.deployment));
                    },
                    [](const ClusterDelete& x) {
                      return fmt::format("clusters delete deployment={} cluster={}",
                                         opt(x.deployment), opt(x.cluster));
                    },
                    [](const ClusterShow& x) {
                      return fmt::format("clusters show deployment={} cluster={}",
                                         opt(x.deployment), opt(x.cluster));
                    },
                },
                c);
          },
      },
      cli.command);
}

// Puts a program path in front as `argv[0]`. The parser names itself after the last path
// component, so usage lines in these tests read "Usage: tarn ...".
Args tarn(Args rest) {
  rest.insert(rest.begin(), "/usr/local/bin/tarn");
  return rest;
}

// Joins with single spaces for failure messages only; words that contain spaces are not quoted.
std::string show(const Args& args) { return fmt::format("{}", fmt::join(args, " ")); }

// If a command came back instead of an exit, a non-fatal failure is logged and a default
// `ParseExit` is returned (status 0, empty text, standard output), so the caller's text checks
// fail as well instead of crashing.
ParseExit exit_of(const Args& args) {
  auto result = parse(args);
  if (auto* cli = std::get_if<Cli>(&result)) {
    ADD_FAILURE() << show(args) << " parsed as " << describe(*cli);
    return {};
  }
  return std::get<ParseExit>(result);
}

// A `ParseExit` on any row is reported with its status and text, and the loop goes on, so one bad
// row does not hide the others.
TEST(Parser, YieldsCommandValues) {
  struct Case {
    Args args;
    std::string expected;
  };
  // The run rows trace how its words are split. Options are read before the entry file, and
  // between the file and the first job word. The first word after the file that is not one of
  // run's options starts the job arguments. This holds even for "-5" or "--version", and from then
  // on everything is passed through verbatim, run's own options included. A single "--" right
  // after the file is dropped; later ones are kept.
  const Case cases[] = {
      {{"run", "job.py"}, "run file=job.py deployment=- cluster=- executor=- args=[]"},
      {{"run", "--deployment", "my-deployment", "--cluster", "my-cluster", "job.py", "--name",
        "John", "--count", "5"},
       "run file=job.py deployment=my-deployment cluster=my-cluster executor=- "
       "args=[--name,John,--count,5]"},
      // run's own options are taken after the entry file until the first job argument...
      {{"run", "job.py", "--deployment", "d", "--name", "x"},
       "run file=job.py deployment=d cluster=- executor=- args=[--name,x]"},
      // ...and after it everything belongs to the job, run's options included.
      {{"run", "job.py", "--name", "x", "--deployment", "d"},
       "run file=job.py deployment=- cluster=- executor=- args=[--name,x,--deployment,d]"},
      {{"run", "job.py", "x", "-h", "--help", "--", "--cluster=c"},
       "run file=job.py deployment=- cluster=- executor=- args=[x,-h,--help,--,--cluster=c]"},
      {{"run", "job.py", "-5", "--deployment", "d"},
       "run file=job.py deployment=- cluster=- executor=- args=[-5,--deployment,d]"},
      {{"run", "job.py", "--version"},
       "run file=job.py deployment=- cluster=- executor=- args=[--version]"},
      // A "--" before the first job argument is dropped.
      {{"run", "job.py", "--", "--deployment", "d"},
       "run file=job.py deployment=- cluster=- executor=- args=[--deployment,d]"},
      {{"run", "job.py", "a", "--", "b"},
       "run file=job.py deployment=- cluster=- executor=- args=[a,--,b]"},
      // A "--" before the entry file makes every later word positional.
      {{"run", "--", "-job.py", "--", "--cluster", "c"},
       "run file=-job.py deployment=- cluster=- executor=- args=[--,--cluster,c]"},
      {{"run", "--cluster=c", "--", "job.py", "-h"},
       "run file=job.py deployment=- cluster=c executor=- args=[-h]"},
      {{"run", "--remote-executor", "ray", "job.py"},
       "run file=job.py deployment=- cluster=- executor=ray args=[]"},
      {{"run", "--remote-executor=docker", "--deployment=", "job.py"},
       "run file=job.py deployment= cluster=- executor=docker args=[]"},
      {{"run", "job.py", "--remote-executor", "ec2", "John Doe"},
       "run file=job.py deployment=- cluster=- executor=ec2 args=[John Doe]"},
      // Values are kept exactly, "=" inside a value included; "-" alone is a value.
      {{"run", "--cluster", "a=b", "--deployment", "-", "job.py"},
       "run file=job.py deployment=- cluster=a=b executor=- args=[]"},
      {{"auth", "login"}, "auth login"},
      {{"auth", "logout"}, "auth logout"},
      {{"init"}, "init"},
      {{"init-dev"}, "init-dev"},
      {{"examples", " ./Some Folder "}, "examples folder= ./Some Folder "},
      {{"examples", "--", "-x"}, "examples folder=-x"},
      {{"spaces", "create", "--name", "My Space"}, "spaces create name=My Space"},
      {{"spaces", "list"}, "spaces list"},
      {{"spaces", "show", "--name", "s"}, "spaces show id=- name=s"},
      {{"spaces", "show", "--id=a"}, "spaces show id=a name=-"},
      {{"deployments", "create", "--name", "a"}, "deployments create name=a type=kubernetes"},
      {{"deployments", "create", "--type", "kubernetes", "--name", "a"},
       "deployments create name=a type=kubernetes"},
      {{"deployments", "list"}, "deployments list"},
      {{"deployments", "delete", "--id", "deploy-1"}, "deployments delete id=deploy-1 name=-"},
      {{"deployments", "delete", "--name", "n"}, "deployments delete id=- name=n"},
      {{"deployments", "show"}, "deployments show name=-"},
      {{"deployments", "show", "--name", "n"}, "deployments show name=n"},
      {{"clusters", "create", "--name", "c", "--nodes", "0"},
       "clusters create deployment=- name=c nodes=0 pods=-"},
      {{"clusters", "create", "--nodes=-1", "--name", "c"},
       "clusters create deployment=- name=c nodes=-1 pods=-"},
      {{"clusters", "create", "--deployment", "d", "--name", "c", "--nodes", "2147483647",
        "--pod-templates-file", "pods.yaml"},
       "clusters create deployment=d name=c nodes=2147483647 pods=pods.yaml"},
      {{"clusters", "create", "--name", "c", "--nodes=-2147483648"},
       "clusters create deployment=- name=c nodes=-2147483648 pods=-"},
      {{"clusters", "list"}, "clusters list deployment=-"},
      {{"clusters", "list", "--deployment", "d"}, "clusters list deployment=d"},
      {{"clusters", "delete", "--cluster", "c"}, "clusters delete deployment=- cluster=c"},
      {{"clusters", "show", "--deployment", "d", "--cluster", "c"},
       "clusters show deployment=d cluster=c"},
  };
  for (const Case& c : cases) {
    // Each row omits the program path, and `tarn` adds it, so the tables stay as short as the
    // command lines a user types.
    auto result = parse(tarn(c.args));
    if (auto* exit = std::get_if<ParseExit>(&result)) {
      ADD_FAILURE() << show(c.args) << " ended with " << exit->status << ":\n" << exit->text;
      continue;
    }
    EXPECT_EQ(describe(std::get<Cli>(result)), c.expected) << show(c.args);
  }
}

// Every usage error must exit with status 2 on standard error, start with "error: " and end with
// the fixed hint about '--help'. Each fragment listed must also appear. A fragment may be the
// offending word in quotes, a suggested name, the argument in its "--name <NAME>" form, the
// admitted values or the relevant usage line.
TEST(Parser, UsageErrorsNameTheProblemOnStandardError) {
  struct Case {
    Args args;
    std::vector<std::string> mentions;
  };
  // Here "--nodes -1" fails because a separate word beginning with '-' is not taken as a value,
  // while "--nodes=-1" in the first table passes. A repeated option fails even when both values
  // are equal. Integers must be plain decimal within 32 bits, so "0x10", " 1" and an empty value
  // are each rejected and quoted back.
  const Case cases[] = {
      {{"sp", "list"}, {"'sp'", "'spaces'", "Usage: tarn <COMMAND>"}},
      {{"spaces", "lst"}, {"'lst'", "'list'", "Usage: tarn spaces <COMMAND>"}},
      {{"--verbose"}, {"'--verbose'"}},
      {{"run", "--version"}, {"'--version'"}},
      {{"spaces", "-V", "list"}, {"'-V'"}},
      {{"run", "--deploy", "d", "job.py"}, {"'--deploy'", "'--deployment'"}},
      {{"run", "-x", "job.py"}, {"'-x'"}},
      {{"run"}, {"<ENTRYPOINT_FILE>", "Usage: tarn run [OPTIONS] <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]..."}},
      {{"run", "--"}, {"<ENTRYPOINT_FILE>"}},
      {{"run", "--deployment", "d"}, {"<ENTRYPOINT_FILE>"}},
      {{"run", "job.py", "--deployment"}, {"'--deployment <DEPLOYMENT>'", "value is required"}},
      {{"run", "--deployment", "a", "job.py", "--deployment", "b"}, {"'--deployment <DEPLOYMENT>'", "multiple"}},
      {{"run", "--remote-executor", "EC2", "job.py"}, {"'EC2'", "docker, ec2, ray", "'ec2'"}},
      {{"run", "--remote-executor=", "job.py"}, {"docker, ec2, ray"}},
      {{"examples"}, {"<FOLDER>", "Usage: tarn examples <FOLDER>"}},
      {{"examples", "a", "b"}, {"'b'"}},
      {{"init", "x"}, {"'x'", "Usage: tarn init"}},
      {{"auth", "login", "--name", "x"}, {"'--name'"}},
      {{"spaces", "create"}, {"--name <NAME>"}},
      {{"spaces", "create", "--name"}, {"'--name <NAME>'", "value is required"}},
      {{"spaces", "create", "--name", "a", "--name", "b"}, {"'--name <NAME>'", "multiple"}},
      {{"spaces", "create", "--name=a", "--name=a"}, {"multiple"}},
      {{"spaces", "show"}, {"<--id <ID>|--name <NAME>>"}},
      {{"spaces", "show", "--id", "a", "--name", "b"}, {"'--id <ID>'", "'--name <NAME>'"}},
      {{"deployments", "delete"}, {"<--id <ID>|--name <NAME>>"}},
      {{"deployments", "delete", "--name", "b", "--id", "a"}, {"'--id <ID>'", "'--name <NAME>'"}},
      {{"deployments", "create", "--name", "a", "--type", "Kubernetes"},
       {"'Kubernetes'", "[possible values: kubernetes]"}},
      {{"clusters", "create", "--name", "c"}, {"--nodes <NODES>"}},
      {{"clusters", "create", "--nodes", "1"}, {"--name <NAME>"}},
      {{"clusters", "create", "--name", "c", "--nodes", "-1"}, {"'--nodes <NODES>'"}},
      {{"clusters", "create", "--name", "c", "--nodes", "2147483648"}, {"'2147483648'", "range"}},
      {{"clusters", "create", "--name", "c", "--nodes=-2147483649"}, {"'-2147483649'", "range"}},
      {{"clusters", "create", "--name", "c", "--nodes", "3.5"}, {"'3.5'", "decimal"}},
      {{"clusters", "create", "--name", "c", "--nodes", "three"}, {"'three'", "decimal"}},
      {{"clusters", "create", "--name", "c", "--nodes", "0x10"}, {"'0x10'"}},
      {{"clusters", "create", "--name", "c", "--nodes", " 1"}, {"' 1'"}},
      {{"clusters", "create", "--name", "c", "--nodes="}, {"''"}},
      {{"help", "nope"}, {"'nope'", "Usage: tarn help [COMMAND]..."}},
  };
  for (const Case& c : cases) {
    ParseExit exit = exit_of(tarn(c.args));
    EXPECT_EQ(exit.status, 2) << show(c.args);
    EXPECT_TRUE(exit.to_stderr) << show(c.args);
    // Both ends are checked exactly, so a change to the error prefix or the trailing hint breaks
    // every row.
    EXPECT_TRUE(exit.text.starts_with("error: ")) << show(c.args) << ":\n" << exit.text;
    EXPECT_TRUE(exit.text.ends_with("\n\nFor more information, try '--help'.\n"))
        << show(c.args) << ":\n" << exit.text;
    // Fragments are only searched for anywhere in the text, so wording around them can change
    // without breaking these rows.
    for (const std::string& m : c.mentions) {
      EXPECT_NE(exit.text.find(m), std::string::npos)
          << show(c.args) << ": no " << m << " in:\n" << exit.text;
    }
  }
}

// Only checks that no "tip:" line appears when nothing is close to the unknown word; the 'sp' row
// above checks that a near name is offered.
TEST(Parser, NoSuggestionForUnrelatedNames) {
  ParseExit exit = exit_of(tarn({"zzzzzz"}));
  EXPECT_EQ(exit.text.find("tip:"), std::string::npos) << exit.text;
}

// Version is accepted only at the root; "run --version" and "spaces -V list" are usage errors in
// the table above. The text is compared whole, trailing newline included.
TEST(Parser, VersionOnTheRootOnly) {
  for (const char* flag : {"-V", "--version"}) {
    ParseExit exit = exit_of(tarn({flag}));
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, "tarn-cli 0.1.0\n");
  }
  // Help and version act where they stand, before anything later is read.
  EXPECT_EQ(exit_of(tarn({"--version", "nope"})).text, "tarn-cli 0.1.0\n");
}

// A command that needs a subcommand but gets none prints its short help, with status 2 on standard
// error. The text must equal what "-h" prints for the same path. That help exits with status 0 on
// standard output, so only the text is compared.
TEST(Parser, MissingSubcommandPrintsShortHelpOnStandardError) {
  struct Case {
    Args args;
    std::string usage;
  };
  const Case cases[] = {
      {{}, "Usage: tarn <COMMAND>\n"},
      {{"auth"}, "Usage: tarn auth <COMMAND>\n"},
      {{"spaces"}, "Usage: tarn spaces <COMMAND>\n"},
      {{"deployments"}, "Usage: tarn deployments <COMMAND>\n"},
      {{"clusters"}, "Usage: tarn clusters <COMMAND>\n"},
  };
  for (const Case& c : cases) {
    const Args args = tarn(c.args);
    ParseExit exit = exit_of(args);
    EXPECT_EQ(exit.status, 2) << show(args);
    EXPECT_TRUE(exit.to_stderr) << show(args);
    EXPECT_NE(exit.text.find(c.usage), std::string::npos) << exit.text;
    Args with_h = args;
    with_h.push_back("-h");
    EXPECT_EQ(exit.text, exit_of(with_h).text)
        << "not the short help: " << show(args);
  }
}

// These rows pass `argv` as is, without `tarn`. An empty list or an empty `argv[0]` falls back to
// "tarn-cli", and any directories before the name are dropped.
TEST(Parser, ProgramNameIsTheLastPathComponent) {
  struct Case {
    Args args;
    std::string usage;
  };
  const Case cases[] = {
      {{}, "Usage: tarn-cli <COMMAND>\n"},
      {{"tarn"}, "Usage: tarn <COMMAND>\n"},
      {{"/opt/x/bin/my-tarn"}, "Usage: my-tarn <COMMAND>\n"},
      {{"./bin/tarn", "spaces"}, "Usage: tarn spaces <COMMAND>\n"},
      {{""}, "Usage: tarn-cli <COMMAND>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(exit_of(c.args).text.find(c.usage), std::string::npos) << show(c.args);
  }
}

// The hidden init-dev is not listed, and examples has no about text, so its name stands alone. The
// commands keep the order in which the tree adds them, with help appended last. The description
// column starts two spaces after the longest name.
const char kRootHelp[] =
    "CLI for the Sorvane cloud platform\n"
    "\n"
    "Usage: tarn <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  run          Run an Sorvane job on the cloud platform\n"
    "  auth         Authentication commands\n"
    "  init         Configure `tarn` to work with your Sorvane cloud account\n"
    "  examples\n"
    "  spaces       Manage spaces on the Sorvane cloud platform\n"
    "  deployments  Manage deployments on the Sorvane cloud platform\n"
    "  clusters     Manage clusters in a deployment\n"
    "  help         Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// At the root, "-h", "--help" and the help subcommand print the same text, because the root has no
// long description.
TEST(Parser, RootHelpListsVisibleCommandsInOrder) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"help"}}) {
    ParseExit exit = exit_of(tarn(args));
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, kRootHelp) << show(args);
  }
}

// Substring check used for help texts whose other lines may change.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// "-h" prints the short about, which has no trailing period, and "--help" prints the long one.
// Both "help deployments" and "deployments help" must match "--help", so the help subcommand
// always gives long help.
TEST(Parser, LongHelpShowsTheLongDescription) {
  const std::string short_help = exit_of(tarn({"deployments", "-h"})).text;
  const std::string long_help = exit_of(tarn({"deployments", "--help"})).text;
  EXPECT_TRUE(short_help.starts_with("Manage deployments on the Sorvane cloud platform\n\nUsage:"))
      << short_help;
  EXPECT_TRUE(long_help.starts_with("Manage deployments on the Sorvane cloud platform.\n\n"
                                    "This command provides operations"))
      << long_help;
  EXPECT_TRUE(contains(long_help, "    $ tarn deployments delete --id deploy-12345678\n"));
  EXPECT_EQ(exit_of(tarn({"help", "deployments"})).text, long_help);
  EXPECT_EQ(exit_of(tarn({"deployments", "help"})).text, long_help);

  // The example lines are matched by prefix, so their option values can change freely.
  const std::string clusters = exit_of(tarn({"help", "clusters"})).text;
  for (const char* line : {"    $ tarn clusters create ", "    $ tarn clusters list",
                           "    $ tarn clusters delete ", "    $ tarn clusters show "}) {
    EXPECT_TRUE(contains(clusters, line)) << line;
  }
}

// The help subcommand takes a path of names before or after a parent. spaces show has no long
// description, so "-h" and "--help" match. The hidden init-dev can still be reached through help,
// and an unknown name on the path is a usage error.
TEST(Parser, HelpSubcommandFollowsAPath) {
  const std::string show_help = exit_of(tarn({"spaces", "show", "--help"})).text;
  EXPECT_EQ(exit_of(tarn({"help", "spaces", "show"})).text, show_help);
  EXPECT_EQ(exit_of(tarn({"spaces", "help", "show"})).text, show_help);
  EXPECT_EQ(exit_of(tarn({"spaces", "show", "-h"})).text, show_help);  // no long description
  EXPECT_TRUE(exit_of(tarn({"help", "init-dev"})).text.starts_with(
      "Configure `tarn` to work with your Sorvane cloud development environment\n"));
  EXPECT_EQ(exit_of(tarn({"help", "spaces", "nope"})).status, 2);
}

// A help option ends parsing when it is read. A bad "--nodes" value or both of an exactly-one pair
// before it still gives help, so value conversion and group checks run only after all words are
// read. An unknown option is an error as soon as it is read, before a later "-h".
TEST(Parser, HelpActsWhereItStands) {
  struct Case {
    Args args;
    std::string starts;
  };
  const Case cases[] = {
      // Before the first job argument, -h is run's own...
      {{"run", "job.py", "-h"}, "Run an Sorvane job on the cloud platform\n\nUsage: tarn run "},
      {{"run", "--help"}, "Run an sorvane job remotely on the configured Sorvane cloud platform\n"},
      // ...and it wins over checks that would fail later.
      {{"clusters", "create", "--nodes", "x", "-h"}, "Create a new cluster in a deployment\n"},
      {{"spaces", "show", "--id", "a", "--name", "b", "--help"}, "Show details for a specific space\n"},
  };
  for (const Case& c : cases) {
    ParseExit exit = exit_of(tarn(c.args));
    EXPECT_EQ(exit.status, 0) << show(c.args) << ":\n" << exit.text;
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_TRUE(exit.text.starts_with(c.starts)) << show(c.args) << ":\n" << exit.text;
  }
  // A usage error earlier on the line wins over a later help option.
  EXPECT_EQ(exit_of(tarn({"spaces", "create", "--bogus", "-h"})).status, 2);
}

TEST(Parser, HelpShowsArgumentsWithDefaultsAndAdmittedValues) {
  // Run's usage puts `[OPTIONS]` first, then the required entry file, then the repeatable job
  // arguments. The executor line shows the admitted values after the help text.
  const std::string run = exit_of(tarn({"run", "-h"})).text;
  for (const char* part :
       {"Usage: tarn run [OPTIONS] <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...\n",
        "  <ENTRYPOINT_FILE>     Path to the Python file to execute as the Sorvane job\n",
        "Example: --name \"John Doe\" --count 5\n",
        "      --remote-executor <REMOTE_EXECUTOR>  Specify the execution environment (optional, "
        "defaults to EC2) [possible values: docker, ec2, ray]\n"}) {
    EXPECT_TRUE(contains(run, part)) << part << "\nnot in:\n" << run;
  }
  // The value name is printed exactly as declared, so "type" stays lowercase in "<type>". The
  // default and the admitted values are appended in brackets.
  const std::string create = exit_of(tarn({"deployments", "create", "-h"})).text;
  EXPECT_TRUE(contains(create, "Usage: tarn deployments create [OPTIONS] --name <NAME>\n"));
  EXPECT_TRUE(contains(create, "--type <type>  Deployment type [default: kubernetes] "
                               "[possible values: kubernetes]\n"))
      << create;
  // Required options are listed in usage after `[OPTIONS]`, in the order the tree declares them.
  const std::string clusters = exit_of(tarn({"clusters", "create", "-h"})).text;
  EXPECT_TRUE(contains(clusters,
                       "Usage: tarn clusters create [OPTIONS] --name <NAME> --nodes <NODES>\n"));
}

}  // namespace
}  // namespace tarn::cli
