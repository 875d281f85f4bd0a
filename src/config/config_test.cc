/*
 * Tests the config record against a real file. Each fixture test points HOME at a fresh temporary
 * folder, writes, links or blocks config.yaml there, and checks what load(), save(), config_path()
 * and the captured log report. Table-driven tests rewrite the file for each case and load it
 * again. Tests that change the user, limits or alarms run in a forked child and report which check
 * failed through the exit code, so the test process itself is left unchanged. The display and
 * error-variant tests need no file and use plain TEST.
 */
#include "config/config.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture_for_test.h"
#include "core/paths.h"

namespace tarn::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Log target that warnings() and infos() filter on; records logged under any other target are not
// seen by these checks.
constexpr std::string_view kTarget = "tarn_sdk::internal::config";
// Exact text of the missing-config error; it names the tilde path whatever HOME is set to.
constexpr const char* kMissingText =
    "Missing config at `~/.tarn/config.yaml`: please run `tarn init`";

// Reads the whole file as bytes; a path that cannot be opened yields an empty string rather than a
// failure.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a case can write into a fresh HOME; any earlier file at the
// path is truncated.
void write_all(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A record with the built-in service URLs and nothing chosen yet.
TarnCLIConfig organization_only(std::string name, std::optional<std::string> id = std::nullopt,
                                std::optional<std::string> slug = std::nullopt) {
  // All three optional records are nullopt, which is what load gives when the file sets only
  // default_organization.
  return TarnCLIConfig{{kProductionControlplaneUrl, kProductionFrontendUrl},
                       {std::move(name), std::move(id), std::move(slug)},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt};
}

// Every field is set, with the dev URLs and an id of "123", so the save tests show that an
// all-digit text is quoted.
TarnCLIConfig full_record() {
  return TarnCLIConfig{{"http://localhost:50051", "http://localhost:3000"},
                       {"Acme Corp", "123", "acme"},
                       DeploymentIdentifier{"prod", "deploy-7"},
                       ClusterIdentifier{"gpu", "0b5e3c1a-1111-2222-3333-444455556666"},
                       SpaceIdentifier{"research", "space-1"}};
}

// Each test gets a HOME of its own; the previous value is put back after.
class ConfigFileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, which is why it gets the writable tmpl.data(). The old
  // HOME is saved before being overwritten, and the log is reset last so nothing logged during
  // setup counts.
  void SetUp() override {
    ASSERT_TRUE(log::LogCapture::get().installed());
    std::string tmpl = (fs::path(temp_dir()) / "tarn-config-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    if (const char* old = getenv("HOME")) saved_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    log::LogCapture::get().reset();
  }

  // HOME is put back exactly as it was, or unset if it was absent. The error_code overload of
  // remove_all keeps a failed cleanup from throwing.
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The expected path is built here independently of config_path(), so PathIsUnderHome compares
  // two separate computations.
  fs::path path() const { return fs::path(home_) / ".tarn" / "config.yaml"; }

  // Returns only the Warn messages under kTarget logged since the last reset.
  static std::vector<std::string> warnings() {
    return log::LogCapture::get().messages(log::Level::Warn, kTarget);
  }
  static std::vector<std::string> infos() {
    return log::LogCapture::get().messages(log::Level::Info, kTarget);
  }

  std::string home_;
  std::optional<std::string> saved_home_;
};

// Holds because config_path() reads HOME anew on each call, after SetUp has changed it.
TEST_F(ConfigFileTest, PathIsUnderHome) {
  EXPECT_EQ(config_path(), path().string());
}

// File values override the built-in URLs only where the file gives them. A dotted top-level key is
// set into the nested mapping and merges with one written out in full. An unknown top-level key
// warns, while an unknown key inside a section is ignored. Null, empty and tilde values leave an
// optional absent, scalars keep their text, and lists fill fields in declaration order.
TEST_F(ConfigFileTest, LoadsLayeredOverBuiltInUrls) {
  // The only key the record requires; each case appends or prepends it.
  const std::string org = "default_organization:\n  name: Personal\n";
  struct Case {
    const char* name;
    std::string yaml;
    // The whole expected record; warnings holds the exact Warn messages, in order.
    TarnCLIConfig want;
    std::vector<std::string> warnings;
  } cases[] = {
      {"only the organization", org, organization_only("Personal"), {}},
      {"service gives only controlplane_url",
       "service:\n  controlplane_url: http://localhost:50051\n" + org,
       {{"http://localhost:50051", kProductionFrontendUrl}, {"Personal"}, {}, {}, {}},
       {}},
      {"dotted top-level key sets the nested value",
       "service.frontend_url: http://localhost:3000\n" + org,
       {{kProductionControlplaneUrl, "http://localhost:3000"}, {"Personal"}, {}, {}, {}},
       {}},
      {"dotted key after the mapping merges into it",
       "service:\n  controlplane_url: http://cp\nservice.frontend_url: http://fe\n" + org,
       {{"http://cp", "http://fe"}, {"Personal"}, {}, {}, {}},
       {}},
      {"a dotted key merges into a mapping that repeats a key: the last wins",
       "service:\n  controlplane_url: http://a\n  controlplane_url: http://b\n"
       "service.frontend_url: http://fe\n" + org,
       {{"http://b", "http://fe"}, {"Personal"}, {}, {}, {}},
       {}},
      {"unknown key warns and changes nothing", "extra: 1\n" + org, organization_only("Personal"),
       {"Unknown field in config file: extra"}},
      {"keys are case-sensitive", "Service:\n  controlplane_url: http://x\n" + org,
       organization_only("Personal"), {"Unknown field in config file: Service"}},
      {"unknown key inside a section is ignored quietly",
       "service:\n  region: eu\n" + org, organization_only("Personal"), {}},
      {"default_space null", org + "default_space: null\n", organization_only("Personal"), {}},
      {"default_space without value", org + "default_space:\n", organization_only("Personal"), {}},
      {"default_space tilde", org + "default_space: ~\n", organization_only("Personal"), {}},
      {"scalars read as their text",
       "default_organization:\n  name: true\n  id: 123\n  slug: 1e3\n",
       organization_only("true", "123", "1e3"), {}},
      {"quoted texts that look like other kinds",
       "default_organization:\n  name: 'null'\n  id: '0123'\n  slug: \"~\"\n",
       organization_only("null", "0123", "~"), {}},
      {"organization id and slug null", "default_organization:\n  name: P\n  id: null\n  slug:\n",
       organization_only("P"), {}},
      {"records given as lists",
       "service: [http://cp, http://fe]\ndefault_organization: [Acme, null, acme]\n"
       "default_deployment: [prod, deploy-7]\ndefault_cluster: [gpu, c-1]\n"
       "default_space: [research, 42]\n",
       {{"http://cp", "http://fe"},
        {"Acme", std::nullopt, "acme"},
        DeploymentIdentifier{"prod", "deploy-7"},
        ClusterIdentifier{"gpu", "c-1"},
        SpaceIdentifier{"research", "42"}},
       {}},
      {"a repeated key: the last wins", org + "default_space: [a, b]\ndefault_space: null\n",
       organization_only("Personal"), {}},
      {"full file",
       "service:\n  controlplane_url: http://localhost:50051\n  frontend_url: "
       "http://localhost:3000\ndefault_organization:\n  name: Acme Corp\n  id: '123'\n  slug: "
       "acme\ndefault_deployment:\n  name: prod\n  id: deploy-7\ndefault_cluster:\n  name: gpu\n"
       "  id: 0b5e3c1a-1111-2222-3333-444455556666\ndefault_space:\n  name: research\n  id: "
       "space-1\n",
       full_record(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, so warnings from an earlier case do not carry into this one.
    log::LogCapture::get().reset();
    write_all(path(), c.yaml);
    auto loaded = TarnCLIConfig::load();
    // Shows the error when a case that should load fails.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
    EXPECT_EQ(*loaded, c.want);
    EXPECT_EQ(warnings(), c.warnings);
  }
}

// Every malformed file fails with the same kind and outer message. The reader's cause is in
// source() and is matched only by substring, because it carries the path or the position.
TEST_F(ConfigFileTest, MalformedFilesFailWithConfigParsingError) {
  const std::string org = "default_organization:\n  name: Personal\n";
  struct Case {
    const char* name;
    std::string yaml;
    const char* cause;  // part of the reader's message
  } cases[] = {
      {"empty file", "", "missing field `default_organization`"},
      {"no organization", "service:\n  controlplane_url: http://x\n",
       "missing field `default_organization`"},
      {"top level a list", "- a\n- b\n", "not a mapping"},
      {"top level a text", "hello\n", "not a mapping"},
      {"YAML syntax", "default_organization: [a\n", "error at line"},
      {"tab indentation", "default_organization:\n\tname: x\n", "error at line"},
      {"two documents", org + "---\n" + org, "2 YAML documents"},
      {"a key that is a list", "? [a, b]\n: c\n" + org, "not a text"},
      {"not UTF-8", "default_organization:\n  name: caf\xe9\n", "UTF-8"},
      {"organization a text", "default_organization: acme\n",
       "invalid type: string \"acme\", expected struct OrganizationIdentifier"},
      {"organization list too short", "default_organization: [acme, id]\n",
       "expected struct OrganizationIdentifier with 3 elements"},
      {"organization without name", "default_organization:\n  id: x\n",
       "missing field `name` for key `default_organization`"},
      {"name null", "default_organization:\n  name: null\n",
       "invalid type: unit value, expected a string for key `default_organization.name`"},
      {"name a mapping", "default_organization:\n  name: {a: 1}\n", "invalid type: map"},
      {"slug a list", "default_organization:\n  name: x\n  slug: [a]\n",
       "invalid type: sequence, expected a string for key `default_organization.slug`"},
      {"service null", "service: null\n" + org, "expected struct TarnServiceConfig"},
      {"service list too short", "service: [http://x]\n" + org,
       "expected struct TarnServiceConfig with 2 elements"},
      {"service URL a mapping", "service:\n  frontend_url: {}\n" + org,
       "expected a string for key `service.frontend_url`"},
      {"space without id", org + "default_space:\n  name: s\n",
       "missing field `id` for key `default_space`"},
      {"space a number", org + "default_space: 5\n", "expected struct SpaceIdentifier"},
      {"space list too short", org + "default_space: [s]\n",
       "expected struct SpaceIdentifier with 2 elements"},
      {"deployment list too short", org + "default_deployment: []\n",
       "expected struct DeploymentIdentifier with 2 elements"},
      {"cluster a text", org + "default_cluster: gpu\n", "expected struct ClusterIdentifier"},
      {"cluster list too short", org + "default_cluster: [gpu]\n",
       "expected struct ClusterIdentifier with 2 elements"},
      {"cluster id null in a list", org + "default_cluster: [gpu, ~]\n",
       "invalid type: unit value, expected a string for key `default_cluster[1]`"},
  };
  // The log is not reset here, since only the error is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path(), c.yaml);
    auto loaded = TarnCLIConfig::load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), kConfigParsingError);
    EXPECT_EQ(loaded.error().message(), "Config parsing error");
    ASSERT_NE(loaded.error().source(), nullptr);
    EXPECT_THAT(loaded.error().source()->message(), HasSubstr(c.cause));
  }
}

// stat succeeds on a folder, so the not-found branch is not taken. The read then fails, and that
// failure is wrapped as a parsing error.
TEST_F(ConfigFileTest, AFolderAtThePathIsAParsingErrorNotAMissingFile) {
  fs::create_directories(path());
  auto loaded = TarnCLIConfig::load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), kConfigParsingError);
  EXPECT_EQ(loaded.error().debug().rfind("ConfigParsingError(", 0), 0u);
}

// A missing file and a link to a missing target both give MissingConfig, with no source and
// nothing logged. stat follows the link, so a dangling one reports ENOENT just like an absent
// file. The first pass creates nothing; the second makes the link.
TEST_F(ConfigFileTest, NoReadableFileIsMissingConfig) {
  for (bool dangling_link : {false, true}) {
    SCOPED_TRACE(dangling_link ? "dangling link" : "no file");
    if (dangling_link) {
      fs::create_directories(path().parent_path());
      fs::create_symlink(fs::path(home_) / "nowhere.yaml", path());
    }
    auto loaded = TarnCLIConfig::load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), kMissingConfig);
    EXPECT_EQ(loaded.error().message(), kMissingText);
    EXPECT_EQ(loaded.error().source(), nullptr);
    EXPECT_THAT(log::LogCapture::get().records(), IsEmpty());
  }
}

// Save writes a fixed key order. Texts that would load as another kind ('true', 'null', '123') are
// quoted, a text with a line break becomes a literal block, and an absent optional is written as
// null. The second save overwrites the same path.
TEST_F(ConfigFileTest, SaveWritesTheFixedLayout) {
  TarnCLIConfig record = full_record();
  // A name that reads as a boolean unless it is quoted.
  record.default_cluster->name = "true";
  record.default_space = SpaceIdentifier{"multi\nline", "null"};
  ASSERT_TRUE(record.save().has_value());
  EXPECT_EQ(read_all(path()),
            "service:\n"
            "  controlplane_url: http://localhost:50051\n"
            "  frontend_url: http://localhost:3000\n"
            "default_organization:\n"
            "  name: Acme Corp\n"
            "  id: '123'\n"
            "  slug: acme\n"
            "default_deployment:\n"
            "  name: prod\n"
            "  id: deploy-7\n"
            "default_cluster:\n"
            "  name: 'true'\n"
            "  id: 0b5e3c1a-1111-2222-3333-444455556666\n"
            "default_space:\n"
            "  name: |-\n"
            "    multi\n"
            "    line\n"
            "  id: 'null'\n");

  ASSERT_TRUE(organization_only("Personal Account").save().has_value());
  EXPECT_EQ(read_all(path()),
            "service:\n"
            "  controlplane_url: https://api.sorvane.cloud\n"
            "  frontend_url: https://app.sorvane.cloud\n"
            "default_organization:\n"
            "  name: Personal Account\n"
            "  id: null\n"
            "  slug: null\n"
            "default_deployment: null\n"
            "default_cluster: null\n"
            "default_space: null\n");
}

// Texts that YAML could read as another kind or reshape: numbers, booleans, null markers, dates,
// leading or trailing spaces, line breaks, tabs, control bytes and non-ASCII UTF-8. Each must save
// and load back equal, with no warning.
TEST_F(ConfigFileTest, SavedTextsLoadBackUnchanged) {
  const std::string texts[] = {
      "123",  "true", "null",   "a\nb", "",      "yes",     "on",       "~",     "0x1F",
      "1e3",  ".inf", " lead",  "a: b", "#x",    "-",       "0123",     "y",     "1:30",
      "2001-12-14", "it's", "trail ", "\n",  "a\n\n", " \nx",   "a\r\nb",   "\ttab", "\x1b[0m",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xc2\x85", "[x]", "x\n  y\n", "back\\slash \"q\"",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    log::LogCapture::get().reset();
    // The same text fills the URLs and ids too, including the empty text, so the test also shows
    // that no field gets a format check on save or load.
    const TarnCLIConfig record{{t, t}, {t, t, t}, DeploymentIdentifier{t, t},
                               ClusterIdentifier{t, t}, SpaceIdentifier{t, t}};
    ASSERT_TRUE(record.save().has_value());
    auto loaded = TarnCLIConfig::load();
    // On failure, prints both the error and the file as written.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().report() << "\n" << read_all(path());
    EXPECT_EQ(*loaded, record) << read_all(path());
    EXPECT_THAT(warnings(), IsEmpty());
  }
}

// The first save, onto no file, logs "created" and the second logs "updated", both at Info with
// the full path. The later save's content is what load then returns.
TEST_F(ConfigFileTest, SaveLogsCreatedThenUpdated) {
  ASSERT_TRUE(organization_only("Personal").save().has_value());
  ASSERT_TRUE(full_record().save().has_value());
  EXPECT_THAT(infos(), ElementsAre("Configuration file created at: " + path().string(),
                                   "Configuration file updated at: " + path().string()));
  auto loaded = TarnCLIConfig::load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, full_record());
}

TEST_F(ConfigFileTest, FailedSavesLeaveTheFileAlone) {
  // A text that is not UTF-8 cannot go into YAML.
  ASSERT_TRUE(full_record().save().has_value());
  // Snapshot that the failed save must leave byte for byte intact.
  const std::string before = read_all(path());
  TarnCLIConfig bad = full_record();
  // A lone byte that is not valid UTF-8, so the save fails while encoding, before the file is
  // touched.
  bad.default_organization.name = "caf\xe9";
  auto saved = bad.save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().message(), HasSubstr("UTF-8"));
  EXPECT_EQ(read_all(path()), before);

  // A file where the folder should be.
  fs::remove_all(path().parent_path());
  write_all(fs::path(home_) / ".tarn", "");
  saved = full_record().save();
  ASSERT_FALSE(saved.has_value());
  // The message is the system text followed by its errno value.
  EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");
}

TEST_F(ConfigFileTest, SaveReplacesTheFileWholeAndLeavesNothingBeside) {
  // A save that cannot replace the path leaves neither a changed file nor a
  // stray temporary one.
  fs::create_directories(path() / "in-the-way");
  ASSERT_FALSE(full_record().save().has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);

  fs::remove_all(path());
  write_all(path(), "old");
  // 0640 differs from the usual new-file mode, so the check at 454 shows the old mode was carried
  // over to the replacement.
  ASSERT_EQ(chmod(path().c_str(), 0640), 0);
  ASSERT_TRUE(full_record().save().has_value());
  EXPECT_EQ(TarnCLIConfig::load().value(), full_record());
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // After the successful save, only config.yaml is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, AModeThatKeepsTheOwnerOutIsNotCarriedOver) {
  // A file its owner cannot read could not be loaded; the save that replaces
  // it gets the mode of a new file rather than another unloadable one.
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The first three modes keep both the owner's read and write bits and are carried over. Each of
  // the rest lacks at least one of those bits and gets 0666 less the umask: 0644.
  const Case cases[] = {
      {0600, 0600}, {0640, 0640}, {0700, 0700},  // carried over
      {0000, 0644}, {0200, 0644}, {0400, 0644}, {0044, 0644},
  };
  // A fixed umask makes the expected new-file mode 0644 whatever the environment's umask is; the
  // old one is restored after the loop.
  const mode_t old_mask = umask(022);
  for (const auto& c : cases) {
    // Traces the mode as four octal digits, e.g. 0044.
    SCOPED_TRACE(fmt::format("{:04o}", c.before));
    write_all(path(), "old");
    ASSERT_EQ(chmod(path().c_str(), c.before), 0);
    ASSERT_TRUE(full_record().save().has_value());
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  umask(old_mask);
}

TEST_F(ConfigFileTest, OnlyARegularFileIsReadAndNothingElseIsWrittenThrough) {
  // A pipe or a device at the path (or at the end of its link) is the file's
  // read error, without blocking in open() or reading for ever; the child's
  // alarm and memory limit bound a regression.
  const fs::path fifo = fs::path(home_) / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(path().parent_path());
  // The reads run in a child, so a blocking open or an endless read ends only the child, and the
  // parent sees it through the exit status.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // After 20 seconds SIGALRM kills a child that is stuck; the WIFEXITED assertion then fails and
    // prints the signal.
    alarm(20);
    // A gigabyte more than the process maps already.
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    // Current size in bytes plus 1 GiB. For example, 5000 pages of 4096 bytes is 20,480,000 bytes,
    // so the limit is 1,094,221,824.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    const rlimit memory{limit, limit};
    setrlimit(RLIMIT_AS, &memory);
    // Exit code 11 means the link to the pipe failed and 12 the link to /dev/zero.
    int code = 10;
    for (const fs::path& target : {fifo, fs::path("/dev/zero")}) {
      ++code;
      fs::remove(path());
      fs::create_symlink(target, path());
      auto loaded = TarnCLIConfig::load();
      // stat of a pipe or device succeeds, so the result is a parsing error rather than
      // MissingConfig. Its source must be the path followed by the read error, as read_file
      // formats it.
      if (loaded || !loaded.error().is(kConfigParsingError) ||
          loaded.error().source()->message() != path().string() + ": Invalid argument (os error 22)") {
        _exit(code);
      }
    }
    // Now a pipe sits at the path itself, not behind a link; only the error kind is checked, and
    // exit code 20 means mkfifo failed.
    fs::remove(path());
    if (::mkfifo(path().c_str(), 0600) != 0) _exit(20);
    if (auto loaded = TarnCLIConfig::load(); loaded || !loaded.error().is(kConfigParsingError)) {
      _exit(21);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Saving replaces the pipe, or a link to one, with the file; what the link
  // pointed at stays as it was.
  ASSERT_TRUE(full_record().save().has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
  fs::remove(path());
  fs::create_symlink(fifo, path());
  ASSERT_TRUE(full_record().save().has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(TarnCLIConfig::load().value(), full_record());
}

// When the path is a link chain ending at a regular file, save writes through to the final file:
// both links stay links and the file keeps its 0600 mode.
TEST_F(ConfigFileTest, ALinkedFileStaysLinkedAndKeepsItsMode) {
  const fs::path real = fs::path(home_) / "dotfiles" / "tarn.yaml";
  write_all(real, "old");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  fs::create_directories(path().parent_path());
  // A chain of two links, the first relative to its folder.
  fs::create_symlink(real, fs::path(home_) / "dotfiles" / "current");
  // Resolved against the .tarn folder, so it leads to home_/dotfiles/current.
  fs::create_symlink("../dotfiles/current", path());
  ASSERT_TRUE(full_record().save().has_value());
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_TRUE(fs::is_symlink(fs::path(home_) / "dotfiles" / "current"));
  EXPECT_EQ(TarnCLIConfig::load().value(), full_record());
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A dangling link gets its file.
  fs::remove(real);
  ASSERT_TRUE(organization_only("Personal").save().has_value());
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(TarnCLIConfig::load().value(), organization_only("Personal"));
}

TEST_F(ConfigFileTest, WithoutAHomeFolderTheRelativePathServes) {
  // Only root can switch to a user ID that has no account record.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account record";
  uid_t nobody = 54321;
  while (getpwuid(nobody) != nullptr) ++nobody;
  // Lets the unprivileged child create .tarn inside home_.
  ASSERT_EQ(chmod(home_.c_str(), 0777), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes name the first check that failed.
    setenv("HOME", "", 1);
    // setgid comes first, because after setuid the process could no longer change its group.
    if (setgid(nobody) != 0 || setuid(nobody) != 0 || chdir(home_.c_str()) != 0) _exit(10);
    if (home_dir().has_value() || config_path() != ".tarn/config.yaml") _exit(11);
    auto missing = TarnCLIConfig::load();
    if (missing || missing.error().message() != kMissingText) _exit(12);
    if (!full_record().save()) _exit(13);
    if (!fs::is_regular_file(".tarn/config.yaml")) _exit(14);
    auto loaded = TarnCLIConfig::load();
    if (!loaded || *loaded != full_record()) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The file the child created through the relative path sits at home_/.tarn/config.yaml.
  EXPECT_TRUE(fs::is_regular_file(fs::path(home_) / ".tarn" / "config.yaml"));
}

// The display always has the same layout: frontend URL before controlplane URL, then a blank line,
// then the organization name alone (id and slug are not shown), then space, deployment and cluster
// as "name (id)". An absent record shows as None.
TEST(ConfigDisplay, EightLines) {
  EXPECT_EQ(full_record().display(),
            "Service Configuration:\n"
            "  Frontend URL: http://localhost:3000\n"
            "  Controlplane URL: http://localhost:50051\n"
            "\n"
            "Default Organization: Acme Corp\n"
            "Default Space: research (space-1)\n"
            "Default Deployment: prod (deploy-7)\n"
            "Default Cluster: gpu (0b5e3c1a-1111-2222-3333-444455556666)\n");
  EXPECT_EQ(organization_only("Personal Account").display(),
            "Service Configuration:\n"
            "  Frontend URL: https://app.sorvane.cloud\n"
            "  Controlplane URL: https://api.sorvane.cloud\n"
            "\n"
            "Default Organization: Personal Account\n"
            "Default Space: None\n"
            "Default Deployment: None\n"
            "Default Cluster: None\n");

  // Each value goes through the filter on its own (for a terminal: cleaned),
  // so what it does cannot reach the display's own text.
  TarnCLIConfig record = full_record();
  record.default_space = std::nullopt;
  // The brackets show that a name and its id are filtered separately, and that the literal None is
  // not passed through the filter.
  EXPECT_EQ(record.display([](std::string_view v) { return "<" + std::string(v) + ">"; }),
            "Service Configuration:\n"
            "  Frontend URL: <http://localhost:3000>\n"
            "  Controlplane URL: <http://localhost:50051>\n"
            "\n"
            "Default Organization: <Acme Corp>\n"
            "Default Space: None\n"
            "Default Deployment: <prod> (<deploy-7>)\n"
            "Default Cluster: <gpu> (<0b5e3c1a-1111-2222-3333-444455556666>)\n");
}

TEST(ConfigErrors, VariantsCarryTheirTextsAndSources) {
  const Error parsing = config_parsing_error(Error("missing field `x`"));
  EXPECT_EQ(parsing.message(), "Config parsing error");
  EXPECT_EQ(parsing.source()->message(), "missing field `x`");
  // The debug text is the variant name with the source's message in parentheses.
  EXPECT_EQ(parsing.debug(), "ConfigParsingError(missing field `x`)");

  const Error io = config_io_error(Error("Permission denied"));
  EXPECT_EQ(io.kind(), kIoError);
  EXPECT_EQ(io.message(), "IO error");
  EXPECT_EQ(io.source()->message(), "Permission denied");

  // Takes a text rather than an Error, so the variant has no source, and its debug text quotes the
  // text.
  const Error prompt = interactive_config_error("IO error: broken pipe");
  EXPECT_EQ(prompt.message(), "Interactive input error");
  EXPECT_EQ(prompt.source(), nullptr);
  EXPECT_EQ(prompt.debug(), "InteractiveConfigError(\"IO error: broken pipe\")");

  // Both the message and the source's message are the outermost context, so the source is the
  // chain itself rather than its innermost error.
  const Error chain = config_context_chain_error(Error("deep").context("Failed to list spaces"));
  EXPECT_EQ(chain.kind(), kContextChainError);
  EXPECT_EQ(chain.message(), "Failed to list spaces");
  EXPECT_EQ(chain.source()->message(), "Failed to list spaces");

  // With no source, the debug text is the bare variant name.
  EXPECT_EQ(missing_config_error().debug(), "MissingConfig");
}

}  // namespace
}  // namespace tarn::config
