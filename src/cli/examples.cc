// `tarn examples`: writes a starter project into a folder the user names.
#include "cli/examples.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "core/io_error.h"
#include "core/terminal.h"

namespace tarn::cli::examples {
namespace {

constexpr std::string_view kReadme = R"~(# Sorvane Examples

This is a folder for a starter Sorvane project.

It is laid out as a simple and familiar Python project with a `pyproject.toml` and Python file(s).
)~";

constexpr std::string_view kHelloWorldPy = R"~(import quern
import argparse
import pandas as pd


def main(prefix: str):

    pd_df = pd.DataFrame({"first_name": ["Ivo", "Tessa", "Jane"], "last_name": ["Brak", "Marlo", "Doe"]})
    df = quern.from_pandas(pd_df)

    print("Before:")
    df.show()

    df = df.with_column("greeting", prefix + " " + df["first_name"] + " " + df["last_name"])

    print("After:")


    return df.collect()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(
        description="Simple example of running Quern"
    )
    parser.add_argument(
        "--prefix", type=str, help="Prefix to be used in concatenating columns", default="Hello",
    )
    args = parser.parse_args()
    main(args.prefix)
)~";

constexpr std::string_view kHelloWorldPyproject = R"~([project]
dependencies = ["pandas==2.2.3"]
description = "Example project"
name = "example-tarn"
requires-python = ">=3.8"
version = "0.0.1"
)~";

// Creates or truncates the file, so a rerun into the same folder overwrites earlier copies; the
// 0666 mode is further narrowed by the process umask. The descriptor is closed whether or not
// write_all succeeded, and write_all's result is returned.
Result<> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error(errno));
  auto written = write_all(fd, bytes);
  ::close(fd);
  return written;
}

// Creates the folder and any missing parents; a folder that already exists is not an error.
Result<> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(io_error(ec.value()));
  return {};
}

}  // namespace

// Built on the first call and kept for the life of the process. Paths inside carry their folder
// prefix, but copy_dir_contents uses only the last component of each path.
const StoredEntry& examples_dir() {
  static const StoredEntry root = StoredEntry::folder(
      "", {StoredEntry::file("README.md", std::string(kReadme)),
           StoredEntry::folder(
               "helloworld",
               {StoredEntry::file("helloworld/helloworld.py", std::string(kHelloWorldPy)),
                StoredEntry::file("helloworld/pyproject.toml", std::string(kHelloWorldPyproject))})});
  return root;
}

Result<> copy_dir_contents(const StoredEntry& dir, const std::filesystem::path& dest) {
  for (const StoredEntry& entry : dir.entries) {
    // Only the file name part is joined, so 'helloworld/helloworld.py' lands in the folder created
    // for its parent entry.
    const std::filesystem::path target = dest / std::filesystem::path(entry.path).filename();
    if (entry.is_folder) {
      if (auto r = create_dirs(target); !r) return r;
      // Depth first: a folder is created and filled before its next sibling is handled. Anything
      // written before an error stays on disk.
      if (auto r = copy_dir_contents(entry, target); !r) return r;
    } else if (auto r = write_file(target, entry.bytes); !r) {
      return r;
    }
  }
  return {};
}

Result<> main(const std::string& folder) {
  const Terminal term;
  const std::filesystem::path target(folder);
  struct stat st {};
  // A missing target is created along with its parents, and an existing one is used as it is. A
  // stat that fails for any other reason also leads to create_dirs.
  if (::stat(target.c_str(), &st) != 0) {
    if (auto r = create_dirs(target); !r) return r;
  }
  if (auto r = copy_dir_contents(examples_dir(), target); !r) return r;
  const std::filesystem::path script = target / "helloworld" / "helloworld.py";
  if (auto r = term.write_line(""); !r) return r;
  std::error_code ec;
  // Resolving needs the folder to exist, which holds after the copy. The tip below still shows the
  // script path built from the folder as typed, e.g. 'demo/helloworld/helloworld.py'.
  const std::filesystem::path canonical = std::filesystem::canonical(target, ec);
  if (ec) return fail(io_error(ec.value()));
  if (auto r =
          term.write_line(term.paint("Examples ready in: " + canonical.string(), style::kBold));
      !r)
    return r;
  if (auto r = term.write_line(""); !r) return r;
  if (auto r = term.write_line(term.paint("Try it out:", style::kBold)); !r) return r;
  if (auto r = term.write_line("Run remotely: " +
                               term.paint("`tarn run " + script.string() + "`", style::kYellow));
      !r)
    return r;
  return term.write_line("");
}

}  // namespace tarn::cli::examples
