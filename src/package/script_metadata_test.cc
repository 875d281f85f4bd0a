/*
 * Runs TarnPackageMetadata::derive end to end in a scratch folder that each test makes current. It
 * checks the resulting fields together with the exact log records written under the
 * script-metadata target. Cases cover the inline block's regex edge cases and defaults, the
 * missing [tools.tarn] error, the upward pyproject.toml search and where it stops, and which
 * pyproject dependencies replace the block's. They also cover the working folder, I/O failures,
 * and the depth guard on deeply nested TOML. take_records() drains the record buffer, so each
 * check sees only the records since the last drain.
 */
#include "package/script_metadata.h"

#include <gtest/gtest.h>

#include "package/test_support.h"

namespace tarn {
namespace {

using log::Level;
using testing::ChangeDir;
using testing::Record;
using testing::ScratchDir;
using testing::take_records;

// Must equal the target the implementation logs under; records under any other target are filtered
// out.
constexpr const char* kTarget = "tarn_sdk::internal::script_metadata";
using Deps = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// These texts must match the implementation exactly, version numbers included. A change to
// kDefaultPythonVersion or kDefaultQuernVersion must change them too.
const char* const kNoBlock = "Did not find PEP723 metadata on job entrypoint script";
const char* const kRootDir =
    "Could not find pyproject.toml after searching to the root dir, will not use pyproject.toml "
    "information for packaging";
const char* const kCurrentDir =
    "Could not find pyproject.toml after searching to the current dir, will not use pyproject.toml "
    "information for packaging";
const char* const kDefaultName =
    "Could not auto-detect package name, defaulting to the name of the entrypoint file";
const char* const kDefaultPython = "Could not auto-detect python version, defaulting to 3.11";
const char* const kNoDeps =
    "No dependencies were auto-detected, adding default quern version 0.4.18";
const char* const kNoQuern =
    "No quern dependency auto-detected, adding default quern version 0.4.18";

// take_records() returns and clears every record, so records of other targets are discarded as
// well.
std::vector<Record> records_of_this_area() {
  std::vector<Record> out;
  for (Record& r : take_records()) {
    if (r.target == kTarget) out.push_back(std::move(r));
  }
  return out;
}

Record info(std::string m) { return {Level::Info, kTarget, std::move(m)}; }
Record warn(std::string m) { return {Level::Warn, kTarget, std::move(m)}; }

class ScriptMetadata : public ::testing::Test {
 protected:
  void SetUp() override { take_records(); }
  ScratchDir dir_;
  // derive stores the current folder as realpath gives it, and the scratch path may pass through
  // symlinks, so the expectation is made canonical too.
  std::string canonical_dir() const { return std::filesystem::canonical(dir_.path()).string(); }
};

// Scripts in the current folder, no pyproject.toml anywhere on the way.
TEST_F(ScriptMetadata, BlocksDefaultsAndRecords) {
  // An empty env means derive must leave env_vars unset; records are expected in order.
  struct Case {
    const char* what;
    std::string script;
    std::string name;
    std::string python;
    Deps deps;
    std::optional<Env> env;
    std::vector<Record> records;
  };
  // The 3 in dependencies and LEVEL = 3 are dropped as non-strings. quern==0.3.0 counts as the
  // pin, so nothing is appended. Name and Python are both set, so the root-dir record is the only
  // one.
  const std::string full =
      "import os\n"
      "# /// script\n"
      "# requires-python = \">=3.10\"\n"
      "# dependencies = [\"numpy==1.26.4\", 3, \"quern==0.3.0\"]\n"
      "#\n"
      "# [tools.tarn]\n"
      "# job_name = \"demo\"\n"
      "# env_vars = { MODE = \"fast\", LEVEL = 3 }\n"
      "# ///\n"
      "print('hi')\n";
  // Wraps content lines in an opening and a closing line of type script.
  auto block = [](std::string body) { return "# /// script\n" + body + "# ///\n"; };
  // With a block present there is no kNoBlock record, but every default still applies.
  const std::vector<Record> defaults_only = {info(kRootDir), info(kDefaultName),
                                             info(kDefaultPython), info(kNoDeps)};
  // In multi-line mode $ matches only before \n, so "script\r" fails the type group, while \r at
  // the end of a content line is matched by .* and trimmed later. The content needs at least one
  // comment line, and "# ///" and "# /// pyproject" are themselves comment lines. The greedy
  // content therefore runs on to the last closing line, which turns adjacent blocks into one block
  // whose text is not TOML.
  const std::vector<Case> cases = {
      {"no block",
       "print('hi')\n",
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kNoBlock), info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoDeps)}},
      {"every field",
       full,
       "demo",
       ">=3.10",
       {"numpy==1.26.4", "quern==0.3.0"},
       Env{{"MODE", "fast"}},
       {info(kRootDir)}},
      {"empty tools.tarn",
       block("# [tools.tarn]\n"),
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       defaults_only},
      {"invalid block, then a valid one",
       block("# [tools.tarn\n") + "x = 1\n" + block("# [tools.tarn]\n# job_name = \"second\"\n"),
       "second",
       "3.11",
       {"quern==0.4.18"},
       {},
       {warn(""), info(kRootDir), info(kDefaultPython), info(kNoDeps)}},
      {"two valid blocks: the first wins",
       block("# [tools.tarn]\n# job_name = \"one\"\n") + "\n" +
           block("# [tools.tarn]\n# job_name = \"two\"\n"),
       "one",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kRootDir), info(kDefaultPython), info(kNoDeps)}},
      {"another type is skipped silently",
       "# /// pyproject\n# [tools.tarn]\n# ///\n",
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kNoBlock), info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoDeps)}},
      {"adjacent blocks match as one and fail to parse",
       block("# [tools.tarn]\n") + "# /// pyproject\n# x = 1\n# ///\n",
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {warn(""), info(kNoBlock), info(kRootDir), info(kDefaultName), info(kDefaultPython),
        info(kNoDeps)}},
      {"CRLF lines hold no block",
       "# /// script\r\n# [tools.tarn]\r\n# ///\r\n",
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kNoBlock), info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoDeps)}},
      {"an opening line right before the closing one is no block",
       "# /// script\n# ///\n",
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kNoBlock), info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoDeps)}},
      {"'#x' ends the content, so nothing matches",
       "# /// script\n#x\n# [tools.tarn]\n# ///\n",
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kNoBlock), info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoDeps)}},
      {"a closing line with a trailing space does not close",
       "# /// script\n# [tools.tarn]\n# /// \n",
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kNoBlock), info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoDeps)}},
      {"CRLF inside the content is dropped by the line split",
       "# /// script\n# [tools.tarn]\r\n# job_name = \"crlf\"\r\n# ///\n",
       "crlf",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kRootDir), info(kDefaultPython), info(kNoDeps)}},
      {"integer requires-python is ignored",
       block("# requires-python = 3\n# [tools.tarn]\n"),
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       defaults_only},
      {"empty dependency list gets the default pin",
       block("# dependencies = []\n# [tools.tarn]\n"),
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       {info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoQuern)}},
      {"a range does not count as the pin",
       block("# dependencies = [\"quern>=0.4\"]\n# [tools.tarn]\n"),
       "job",
       "3.11",
       {"quern>=0.4", "quern==0.4.18"},
       {},
       {info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoQuern)}},
      {"the prefix test is case-sensitive",
       block("# dependencies = [\"Quern==0.4.18\"]\n# [tools.tarn]\n"),
       "job",
       "3.11",
       {"Quern==0.4.18", "quern==0.4.18"},
       {},
       {info(kRootDir), info(kDefaultName), info(kDefaultPython), info(kNoQuern)}},
      {"getquern counts as the pin",
       block("# dependencies = [\"getquern==0.4.0\"]\n# [tools.tarn]\n"),
       "job",
       "3.11",
       {"getquern==0.4.0"},
       {},
       {info(kRootDir), info(kDefaultName), info(kDefaultPython)}},
      {"env_vars without a string value leaves none",
       block("# [tools.tarn]\n# env_vars = { A = 1, B = true }\n"),
       "job",
       "3.11",
       {"quern==0.4.18"},
       {},
       defaults_only},
  };
  // Every case rewrites job.py here. Its parent is "", so the search tries only "pyproject.toml"
  // and then ends at parent(""), always with the root-dir record.
  ChangeDir cd(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("job.py", c.script);
    // With no job_name, the name comes from the stem of "job.py".
    auto m = TarnPackageMetadata::derive("job.py");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->python_version, c.python);
    EXPECT_EQ(m->dependencies, c.deps);
    EXPECT_EQ(m->env_vars, c.env);
    // No working folder is passed, so it is always the canonical current folder.
    EXPECT_EQ(m->working_dir, canonical_dir());
    EXPECT_EQ(m->entrypoint, "job.py");
    auto records = records_of_this_area();
    // TOML error texts belong to the parser: compare the prefix only.
    for (size_t i = 0; i < records.size() && i < c.records.size(); ++i) {
      // An empty Warn in an expectation marks a parser error. After the prefix check the actual
      // text is cleared, so the whole vectors can still be compared.
      if (c.records[i].level == Level::Warn && c.records[i].message.empty()) {
        EXPECT_TRUE(records[i].message.starts_with("Failed to parse TOML metadata: "))
            << records[i].message;
        records[i].message.clear();
      }
    }
    // Comparing whole vectors also checks count and order, for example that no default-name record
    // appears once a later block supplies job_name.
    EXPECT_EQ(records, c.records);
  }
}

TEST_F(ScriptMetadata, MissingToolsTarnTable) {
  // Each block parses but lacks a table at tools.tarn: the key sits outside it, there are only
  // comments, the table is the singular "tool", tools is not a table, or tarn is not a table.
  const std::vector<std::string> blocks = {
      "# dependencies = [\"numpy==1.0\"]\n", "#\n# # only a comment\n",
      "# [tool.tarn]\n# job_name = \"x\"\n", "# tools = 1\n",
      "# [tools]\n# tarn = \"x\"\n",
  };
  ChangeDir cd(dir_.path());
  for (const std::string& b : blocks) {
    dir_.write("job.py", "# /// script\n" + b + "# ///\n");
    // A pyproject.toml is not even looked at.
    dir_.write("pyproject.toml", "[project]\ndependencies = [\"x==1\"]\n");
    auto m = TarnPackageMetadata::derive("job.py");
    ASSERT_FALSE(m.has_value()) << b;
    EXPECT_EQ(m.error().kind(), "ScriptMetadataError::MissingTarnJobMetadata");
    EXPECT_EQ(m.error().message(),
              "Provided file has inline script metadata, but missing entry for `[tools.tarn]`");
    // The block parsed, so there is no warning, and the error returns before any other record is
    // written.
    EXPECT_EQ(records_of_this_area(), std::vector<Record>{}) << b;
  }
}

TEST_F(ScriptMetadata, PyprojectSearch) {
  // The scratch root sits above the current folder work, so some searches can reach a
  // pyproject.toml above the current folder.
  const std::string root = dir_.path().string();
  const std::string work = root + "/work";
  dir_.write("work/a/b/job.py", "print()\n");
  dir_.write("other/job.py", "print()\n");
  const std::string pyproject =
      "[project]\nrequires-python = \">=3.9\"\ndependencies = [\"pandas==2.2.3\", 1]\n";
  const Record python_ignored =
      warn("Python version >=3.9 specified in pyproject.toml is currently ignored");
  const Deps pandas = {"pandas==2.2.3", "quern==0.4.18"};
  const Deps plain = {"quern==0.4.18"};

  struct Case {
    const char* what;
    std::vector<std::string> pyprojects;  // relative to the scratch root
    std::string entry;
    Deps deps;
    std::vector<Record> search_records;  // before the default-name record
  };
  // "a/b/job.py" tries "a/b", then "a", then "" (logged as the bare "pyproject.toml"), and stops
  // at parent("") without reaching the scratch root. An absolute entry under work stops when
  // same() matches work. Entries in other never meet work, so they climb to the scratch root.
  const std::vector<Case> cases = {
      {"beside the script",
       {"work/a/b/pyproject.toml"},
       "a/b/job.py",
       pandas,
       {info("Parsing pyproject.toml for job dependencies: a/b/pyproject.toml"), python_ignored}},
      {"above the script, relative entry",
       {"work/pyproject.toml"},
       "a/b/job.py",
       pandas,
       {info("Parsing pyproject.toml for job dependencies: pyproject.toml"), python_ignored}},
      {"above the script, absolute entry",
       {"work/pyproject.toml"},
       work + "/a/b/job.py",
       pandas,
       {info("Parsing pyproject.toml for job dependencies: " + work + "/pyproject.toml"),
        python_ignored}},
      {"the nearest one wins",
       {"work/pyproject.toml", "work/a/pyproject.toml"},
       "a/b/job.py",
       pandas,
       {info("Parsing pyproject.toml for job dependencies: a/pyproject.toml"), python_ignored}},
      {"absolute entry stops at the current folder",
       {"pyproject.toml"},
       work + "/a/b/job.py",
       plain,
       {info(kCurrentDir)}},
      {"relative entry never climbs above the current folder",
       {"pyproject.toml"},
       "a/b/job.py",
       plain,
       {info(kRootDir)}},
      {"absolute entry outside the current folder climbs to the root",
       {"pyproject.toml"},
       root + "/other/job.py",
       pandas,
       {info("Parsing pyproject.toml for job dependencies: " + root + "/pyproject.toml"),
        python_ignored}},
      {"absolute entry outside, nothing found",
       {},
       root + "/other/job.py",
       plain,
       {info(kRootDir)}},
  };
  ChangeDir cd(work);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : c.pyprojects) dir_.write(p, pyproject);
    auto m = TarnPackageMetadata::derive(c.entry);
    // Removing the files right after derive keeps one case's pyproject.toml from being found by
    // the next.
    for (const auto& p : c.pyprojects) std::filesystem::remove(dir_ / p);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->dependencies, c.deps);
    EXPECT_EQ(m->entrypoint, c.entry);
    std::vector<Record> expected = {info(kNoBlock)};
    expected.insert(expected.end(), c.search_records.begin(), c.search_records.end());
    expected.push_back(info(kDefaultName));
    expected.push_back(info(kDefaultPython));
    // pandas cases give a non-empty list without the pin, so they get the "No quern" record; the
    // others get "No dependencies".
    expected.push_back(info(c.deps.size() == 1 ? kNoDeps : kNoQuern));
    EXPECT_EQ(records_of_this_area(), expected);
  }
}

// The block lists numpy, so the check shows whether pyproject.toml replaced that list or kept it.
TEST_F(ScriptMetadata, PyprojectDependenciesReplaceTheBlockOnlyWhenNotEmpty) {
  ChangeDir cd(dir_.path());
  dir_.write("job.py", "# /// script\n# dependencies = [\"numpy==1.0\"]\n# [tools.tarn]\n# ///\n");
  // Only a non-empty array replaces the block's list. An empty array, a string, or text that is
  // not TOML all keep numpy.
  struct Case {
    std::string pyproject;
    Deps deps;
  } cases[] = {
      {"[project]\ndependencies = [\"pandas==2.2.3\"]\n", {"pandas==2.2.3", "quern==0.4.18"}},
      {"[project]\ndependencies = []\n", {"numpy==1.0", "quern==0.4.18"}},
      {"[project]\ndependencies = \"pandas\"\n", {"numpy==1.0", "quern==0.4.18"}},
      {"not [ toml\n", {"numpy==1.0", "quern==0.4.18"}},
  };
  for (const Case& c : cases) {
    dir_.write("pyproject.toml", c.pyproject);
    auto m = TarnPackageMetadata::derive("job.py");
    ASSERT_TRUE(m.has_value()) << c.pyproject;
    EXPECT_EQ(m->dependencies, c.deps) << c.pyproject;
  }
}

// "some/where" does not exist, yet it is stored verbatim: no check, no canonical form.
TEST_F(ScriptMetadata, WorkingFolderGivenIsKeptAsText) {
  ChangeDir cd(dir_.path());
  dir_.write("job.py", "");
  auto m = TarnPackageMetadata::derive("job.py", std::filesystem::path("some/where"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->working_dir, "some/where");
}

TEST_F(ScriptMetadata, BadInputGivesErrorsNotCrashes) {
  ChangeDir cd(dir_.path());
  // The byte after "caf" is not valid UTF-8, so reading the script fails.
  dir_.write("latin1.py", "print('caf\xE9')\n");
  dir_.write("job.py", "");
  // A folder named pyproject.toml passes stat, so the search reads it, and that error ends derive
  // even though job.py was read.
  std::filesystem::create_directories(dir_ / "pyfolder/pyproject.toml");
  dir_.write("pyfolder/job.py", "");
  // Only regular files are read: a device (or a named pipe, tested end to
  // end) is refused unopened.
  std::filesystem::create_symlink("/dev/null", dir_ / "device.py");
  std::filesystem::create_directories(dir_ / "pydevice");
  std::filesystem::create_symlink("/dev/null", dir_ / "pydevice/pyproject.toml");
  dir_.write("pydevice/job.py", "");
  struct Case {
    std::filesystem::path entry;
    const char* kind;
    const char* message;
  } cases[] = {
      {"latin1.py", "ScriptMetadataError::IoError", "IO error: stream did not contain valid UTF-8"},
      {"missing.py", "ScriptMetadataError::IoError",
       "IO error: No such file or directory (os error 2)"},
      {"", "ScriptMetadataError::IoError", "IO error: No such file or directory (os error 2)"},
      // A path without a parent cannot name a readable file: the read fails first.
      {"/", "ScriptMetadataError::IoError", "IO error: Is a directory (os error 21)"},
      {".", "ScriptMetadataError::IoError", "IO error: Is a directory (os error 21)"},
      {"pyfolder/job.py", "ScriptMetadataError::IoError", "IO error: Is a directory (os error 21)"},
      {"device.py", "ScriptMetadataError::IoError", "IO error: Invalid argument (os error 22)"},
      {"pydevice/job.py", "ScriptMetadataError::IoError",
       "IO error: Invalid argument (os error 22)"},
      // Read under its lossy text, which names no file.
      {"job\xFF.py", "ScriptMetadataError::IoError",
       "IO error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto m = TarnPackageMetadata::derive(c.entry);
    ASSERT_FALSE(m.has_value()) << c.entry;
    EXPECT_EQ(m.error().kind(), c.kind) << c.entry;
    EXPECT_EQ(m.error().message(), c.message) << c.entry;
    // Each error keeps its cause as source through script_io_error.
    ASSERT_NE(m.error().source(), nullptr);
  }
  dir_.write("job\xFF.py", "");  // exists, but still read under "job\uFFFD.py"
  // The \xFF byte is replaced in the text used for reading, so the file on disk is never opened.
  EXPECT_FALSE(TarnPackageMetadata::derive("job\xFF.py").has_value());
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Makes each line "# line", which block_to_toml strips back to the original TOML.
std::string commented(std::string_view toml) {
  std::string out;
  size_t start = 0;
  while (start < toml.size()) {
    const size_t nl = toml.find('\n', start);
    out += "# " + std::string(toml.substr(start, nl - start)) + "\n";
    start = nl + 1;
  }
  return out;
}

// Nesting that once overflowed the TOML parser's stack is a parse failure:
// the block is skipped with a warning, pyproject.toml ignored.
TEST_F(ScriptMetadata, DeepNestingIsAParseFailure) {
  // Far past the depth limit of 1000, and deep enough that the parser's recursion would be put to
  // the test.
  const size_t n = 60000;
  // These forms nest through dotted keys, headers, arrays of tables with spaced quoted parts,
  // inline-table keys, nested inline tables, nested arrays, and a mix. The last two stay under
  // 1000 each way but add up: 601 header levels plus 600 key dots, or 11 levels per repeated
  // inline table.
  const std::vector<std::string> deep = {
      "a" + repeat(".a", n) + " = 1\n",
      "[a" + repeat(".a", n) + "]\n",
      "[[a" + repeat(" . \"a\"", n) + "]]\n",
      "x = {a" + repeat(".a", n) + " = 1}\n",
      "x = " + repeat("{a = ", n) + "1" + repeat("}", n) + "\n",
      "x = " + repeat("[", n) + repeat("]", n) + "\n",
      "x = [" + repeat("{a.a = [", n) + repeat("]}", n) + "]\n",
      // Levels add up across a header, a key and inline tables.
      "[a" + repeat(".a", 600) + "]\nb" + repeat(".b", 600) + " = 1\n",
      "x = " + repeat("{a.a.a.a.a.a.a.a.a.a = ", 200) + "1" + repeat("}", 200) + "\n",
  };
  ChangeDir cd(dir_.path());
  // A valid block after the deep one. derive succeeding with name "second" shows the deep block
  // was skipped, not that derive failed.
  const std::string second = "# /// script\n# [tools.tarn]\n# job_name = \"second\"\n# ///\n";
  for (const std::string& toml : deep) {
    SCOPED_TRACE(toml.substr(0, 40));
    // The "x = 1" line is not a comment line, so it ends the first block's content and keeps the
    // regex from joining the two blocks.
    dir_.write("job.py", "# /// script\n" + commented(toml) + "# [tools.tarn]\n# ///\nx = 1\n" + second);
    auto m = TarnPackageMetadata::derive("job.py");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->name, "second");
    const auto records = records_of_this_area();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("Failed to parse TOML metadata: "))
        << records[0].message.substr(0, 80);
    EXPECT_NE(records[0].message.find("depth"), std::string::npos)
        << records[0].message.substr(0, 80);

    if (&toml == &deep[0]) {
      EXPECT_EQ(records[0].message,
                "Failed to parse TOML metadata: exceeded maximum nesting depth of 1000 (line 1, "
                "column 2000)");
    }

    // The depth check ends the pyproject search without a record, so pandas is not taken and the
    // default pin is the only dependency.
    dir_.write("pyproject.toml", "[project]\ndependencies = [\"pandas==2.2.3\"]\n" + toml);
    m = TarnPackageMetadata::derive("job.py");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->dependencies, Deps{"quern==0.4.18"});
    std::filesystem::remove(dir_ / "pyproject.toml");
    take_records();
  }

  // Dots and brackets in strings and comments are no nesting, and moderate
  // nesting still parses.
  const std::vector<std::string> fine = {
      "a" + repeat(".a", 500) + " = 1\n",
      "x = \"" + repeat("a.{[", n) + "\"\ny = 'a" + repeat(".a", n) + "'\n",
      "x = \"\"\"a.\n" + repeat("[{.", n) + "\"\"\"\"\"\ny = '''" + repeat("[.", n) + "''''\n",
      "x = \"\\\"" + repeat(".[", n) + "\"\n",
      "#" + repeat(".[{", n) + "\n",
      "x = [" + repeat("1.5, ", n) + "]\n",
      "x = " + repeat("[", 200) + repeat("]", 200) + "\n",
  };
  for (const std::string& toml : fine) {
    SCOPED_TRACE(toml.substr(0, 40));
    dir_.write("job.py", "# /// script\n" + commented(toml) +
                             "# [tools.tarn]\n# job_name = \"fine\"\n# ///\n");
    // The test TOML goes first, so its keys are top-level and [project] is still the table read.
    dir_.write("pyproject.toml", toml + "[project]\ndependencies = [\"pandas==2.2.3\"]\n");
    auto m = TarnPackageMetadata::derive("job.py");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->name, "fine");
    // pandas comes through, so the pyproject.toml passed the depth check and parsed.
    EXPECT_EQ(m->dependencies, (Deps{"pandas==2.2.3", "quern==0.4.18"}));
    take_records();
  }
}

// Removing the current folder makes getcwd fail inside derive, which gives the IoError kind.
TEST_F(ScriptMetadata, CurrentFolderGoneIsAnIoError) {
  const auto script = dir_.write("job.py", "");
  std::filesystem::create_directories(dir_ / "gone");
  ChangeDir cd(dir_ / "gone");
  std::filesystem::remove(dir_ / "gone");
  auto m = TarnPackageMetadata::derive(script);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), "ScriptMetadataError::IoError");
}

TEST(ScriptMetadataErrors, DisplayAndDebugTexts) {
  const Error e = missing_tarn_job_field("job_name");
  EXPECT_EQ(e.message(), "Missing required metadata field: tools.tarn.job_name");
  EXPECT_EQ(e.debug(), "MissingTarnJobField(\"job_name\")");
  const auto m =
      TarnPackageMetadata::new_("n", "3.11", Deps{"a==1"}, Env{{"K", "v\"q"}}, "/w", "j.py");
  EXPECT_EQ(m.debug(),
            "TarnPackageMetadata { name: \"n\", python_version: \"3.11\", dependencies: "
            "Some([\"a==1\"]), env_vars: Some({\"K\": \"v\\\"q\"}), working_dir: \"/w\", "
            "entrypoint: \"j.py\" }");
  // Empty optionals print as None, and empty strings print as "".
  EXPECT_EQ(TarnPackageMetadata::new_("n", "", {}, {}, "", "").debug(),
            "TarnPackageMetadata { name: \"n\", python_version: \"\", dependencies: None, "
            "env_vars: None, working_dir: \"\", entrypoint: \"\" }");
}

}  // namespace
}  // namespace tarn
