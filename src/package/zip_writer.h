// A zip writer for the package archive, over zlib. Entries are raw Deflate
// (level 6, 15-bit window, memLevel 8); each carries one shared DOS
// timestamp and Unix mode 0o100755; names are UTF-8 with flag bit 11 when
// they are not ASCII. Local headers hold the CRC and sizes (no data
// descriptors). The large-file form appears only where the classic fields
// overflow: more than 65,534 entries or offsets past 4 GiB; an entry whose
// own sizes overflow is refused.
//
// An entry's data may be deflated in pieces on several threads: each piece is
// deflated on its own with the previous piece's last 32 KiB as dictionary and
// ends on a byte boundary, so the pieces concatenate into one Deflate stream.
// The bytes depend only on the data and the piece size, never on scheduling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"

namespace tarn::zip {

inline constexpr size_t kDictionarySize = 32 * 1024;
inline constexpr uint32_t kUnixMode = 0100755;

struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 0;
  bool operator==(const DosDateTime&) const = default;
};

// UTC seconds as a DOS date and time (seconds rounded down to even);
// 1980-01-01 00:00:00 outside 1980..2107.
DosDateTime dos_date_time(int64_t unix_seconds);

struct Deflated {
  std::string data;
  uint32_t crc = 0;   // of the input
  uint64_t size = 0;  // of the input
};

// Deflates one piece. `dictionary` is the tail of the previous piece (empty
// for the first); `last` ends the stream, otherwise it stops on a byte boundary.
// The output takes over the memory of `room` where it fits, so that a caller
// deflating many pieces can recycle their buffers.
Deflated deflate_piece(std::string_view dictionary, std::string_view input, bool last,
                       std::string room = {});

// CRC of a followed by b, from their CRCs.
uint32_t crc_combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);

// Error kinds: "zip::io" (writing the archive failed), "zip::duplicate" (an
// entry name repeats), "zip::too_large" (an entry's sizes overflow 32 bits).
class ZipWriter {
 public:
  ZipWriter(int fd, DosDateTime stamp);

  // Starts an entry. Its CRC and sizes go into the local header when given
  // (`known`); otherwise end_entry() patches them in.
  struct Sums {
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
  };
  Result<void> begin_entry(std::string_view name, const Sums* known = nullptr);
  Result<void> write_data(std::string_view deflated);
  Result<void> end_entry(const Sums& sums);

  // Writes the central directory and the end records and flushes. Returns
  // the archive's size.
  Result<uint64_t> finish();

  size_t entries() const { return central_count_; }

 private:
  Result<void> append(std::string_view bytes);
  Result<void> flush();
  Result<void> write_all(std::string_view bytes);

  int fd_;
  DosDateTime stamp_;
  std::string buffer_;
  uint64_t flushed_ = 0;  // bytes already in the file
  uint64_t offset_ = 0;   // bytes written, flushed or not
  std::string central_;
  size_t central_count_ = 0;
  std::unordered_set<std::string> names_;
  // The open entry.
  std::string name_;
  uint64_t header_offset_ = 0;
  uint64_t data_written_ = 0;
  bool header_has_sums_ = false;
};

}  // namespace tarn::zip
