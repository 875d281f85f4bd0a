// The job's files on disk: the environment's folder holding copies of its
// includes, and the generated runner files. Built into the Python module
// itself, so nothing here may pull in gRPC, protobuf, curl, toml or re2.
//
// Every call makes a fresh private folder (mode 0700, random suffix) under
// $TMPDIR/tarn or $TMPDIR/tarn_env, named "<unix seconds>-XXXXXX": two jobs
// submitted in the same second must never share, or mix, their files. Those
// two parents are made 0700 when missing and used only when they are real
// folders (not links) owned by the current user; otherwise the call fails,
// saying to set TMPDIR. Nothing here removes these folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/paths.h"
#include "job/model.h"

namespace tarn::job {

// The closing block of runner.py: reads "--name value" pairs from the command
// line and calls `main` with them as keyword arguments (all values texts).
extern const std::string_view kRunnerClosingBlock;

// The text of runner.py for `main`; a Callable function fails.
Result<std::string> runner_source(const TarnFunction& main);

// A fresh folder for the environment, with copies of its includes: a file
// lands under its own name, a folder's entries land directly in the new
// folder (no level named after the folder), anything else is skipped. Later
// files of the same name replace earlier ones.
Result<std::filesystem::path> to_tmp_dir(const TarnEnv& env);

// Writes "__init__.py" (empty) and "runner.py" into a fresh folder under
// $TMPDIR/tarn_env; returns their paths in that order.
Result<std::pair<std::filesystem::path, std::filesystem::path>> create_runner_files(const TarnJob& job);

// What a path names, symbolic links followed. A path holding a NUL byte names
// nothing: the system would see only the part before it.
enum class PathKind { Nothing, File, Folder, Other };
PathKind path_kind(std::string_view path);

namespace env {

// Copies `src` into the folder `dst`: a file under its own name, a folder's
// entries recursively by name, folder links followed: a folder reached twice
// is copied twice, but one that is its own ancestor on the way down (a link
// cycle) or that this copy created (an include that holds the destination)
// is not entered. Other entries are skipped; a `src` that names nothing
// (path_kind) copies nothing. The first failure ends the copy, and so does
// the calling code's cancellation (core/cancel.h), looked at between entries
// and buffers: an I/O error ECANCELED. What was copied stays.
Result<> copy(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace env

}  // namespace tarn::job
