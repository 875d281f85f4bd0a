// A job described in Python as a package: its includes and runner files in
// one folder, with the metadata that package creation takes.
#pragma once

#include "core/error.h"
#include "job/model.h"
#include "package/script_metadata.h"

namespace tarn::job {

// Copies the includes (to_tmp_dir), adds the runner files (a generated file
// replaces an included one of the same name) and returns the folder's
// metadata with entry point "runner.py". Logs nothing.
Result<TarnPackageMetadata> to_package(const TarnJob& job);

}  // namespace tarn::job
