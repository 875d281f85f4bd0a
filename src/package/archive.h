// The package archive: every file below a working folder that the walker
// keeps (see walker.h) deflated into one zip file (see zip_writer.h), entries
// named by their "/"-separated path below the folder, in walk order.
//
// The calling thread walks and writes; the worker pool reads and deflates.
// Files are handed to the workers in batches, with no lock or wake-up per
// file; a file smaller than a piece is read and deflated whole by one
// worker, a larger one in pieces of a fixed size, read in order, one thread
// at a time, by whichever workers take them, each deflating the piece it
// read. The bytes never depend on the number of threads. Memory stays
// bounded whatever the tree's size: at most a window of files and pieces is
// in flight. Only regular files are read (named pipes, sockets and devices
// are skipped), links to folders are neither followed nor archived, and the
// archive never archives itself. With a pool that has no worker, the
// calling thread does all the work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "package/walker.h"

namespace tarn {
class ThreadPool;
}

namespace tarn::packages {

struct ArchiveInfo {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // size of the finished archive
};

struct ArchiveOptions {
  ThreadPool* pool = nullptr;             // nullptr: the process-wide pool
  size_t piece_size = 256 << 10;          // part of the output: other sizes give other bytes
  size_t max_pieces_in_flight = 0;        // files, and pieces, queued; 0: sixteen per worker
  size_t max_bytes_in_flight = 32 << 20;  // of file data read or deflated and not yet written
  WalkOptions walk;
  int64_t now = -1;  // Unix seconds for the entries' time; -1: the clock
};

// Writes the files of `src_dir` into a new zip at `zip_path` (created or
// truncated). Errors, by kind (texts as shown):
//   ZipError::FileCreationError  "Failed to create zip file: ..."   the archive
//       cannot be created, or a file cannot be opened or read, or is too large
//   ZipError::ZipWriteError      "Failed to add file to zip: ..."   two names
//       come out equal, or writing the archive fails
// The calling code's operation, cancelled (core/cancel.h), ends the archive
// before its next entry or piece, with a FileCreationError whose text is the
// I/O error ECANCELED's; the workers stop after the piece each has in hand,
// and the archive left behind is partial. Folders that cannot be read are
// logged ("Error reading directory entry: ...") and skipped. Log target:
// tarn_sdk::internal::packages.
Result<ArchiveInfo> create_zip_from_directory(const std::filesystem::path& src_dir,
                                              const std::filesystem::path& zip_path,
                                              const ArchiveOptions& options = {});

// The archive errors that other steps of package creation raise.
Error temp_dir_error(std::string io_text);  // ZipError::TempDirError
Error walk_dir_error(std::string text);     // ZipError::WalkDirError (declared; never raised here)

}  // namespace tarn::packages
