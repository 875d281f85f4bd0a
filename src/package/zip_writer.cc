/*
 * Writes a zip archive to a file descriptor as a stream: for each entry, callers run begin_entry,
 * any number of write_data calls with already-deflated bytes, and end_entry, then call finish
 * once. Output collects in a buffer of up to 1 MiB; offset_ counts every byte handed over and
 * flushed_ the bytes already in the file, which lets end_entry patch a local header either in the
 * buffer or, once it has left, with pwrite. Central directory records pile up in memory until
 * finish writes them and the end records. deflate_piece and crc_combine serve callers that
 * compress an entry in pieces.
 */
#include "package/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/io_error.h"
#include "core/resize.h"
#include "core/time.h"

namespace tarn::zip {
namespace {

// Record signatures, written little-endian as each record's first four bytes.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint16_t kVersion = 20;    // 2.0: Deflate
constexpr uint16_t kVersion64 = 45;  // 4.5: large-file records
// The high byte of "version made by" names the host system; 3 is Unix, which lets the external
// attributes carry a Unix mode in their high 16 bits.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kUtf8Flag = 1 << 11;
constexpr uint16_t kDeflate = 8;
// In classic fields these maximum values mean the real value is in the large-file records.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr size_t kBufferSize = 1 << 20;

// Little-endian, as every zip field is: 0x1234 becomes the bytes 0x34, 0x12.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Overwrites four bytes in place, to patch a header that was already emitted.
void set32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Any byte of 0x80 or above gives a name the UTF-8 flag; the encoding itself is not checked.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Error write_error(int err) { return Error(io_error(err).message(), "zip::io"); }

// One deflate state per thread, reset between pieces: initialising one
// costs more than deflating a small file.
struct DeflateState {
  // ready records that deflateInit2 succeeded, so the destructor ends only a state that was
  // actually set up.
  z_stream z{};
  bool ready = false;
  ~DeflateState() {
    if (ready) deflateEnd(&z);
  }
  // Window bits of -15 ask for raw Deflate with no zlib header or trailer. A failed init leaves
  // ready false, so the next call tries again; later calls reset the state and keep what it has
  // allocated.
  z_stream* get() {
    if (!ready) {
      if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
      ready = true;
    } else {
      deflateReset(&z);
    }
    return &z;
  }
};

}  // namespace

// Time packs hours into bits 11..15, minutes into 5..10 and seconds/2 into 0..4, so 13:45:59 gives
// (13<<11)|(45<<5)|29. Date packs year-1980, month and day into bits 9..15, 5..8 and 0..4. The
// 7-bit year field is why only 1980..2107 fit; other years get time 0 and date 33, which is year
// 0, month 1, day 1.
DosDateTime dos_date_time(int64_t t) {
  const auto [days, rem] = split_days(t);
  const CivilDate c = civil_from_days(days);
  if (c.year < 1980 || c.year > 2107) return {0, (0 << 9) | (1 << 5) | 1};
  DosDateTime d;
  d.time = static_cast<uint16_t>(((rem / 3600) << 11) | ((rem / 60 % 60) << 5) | ((rem % 60) / 2));
  d.date = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
  return d;
}

Deflated deflate_piece(std::string_view dictionary, std::string_view input, bool last,
                       std::string room) {
  thread_local DeflateState state;
  Deflated out;
  out.size = input.size();
  // The CRC and size are of the uncompressed input, taken before deflating; crc_combine joins the
  // CRCs of successive pieces.
  out.crc =
      static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
  z_stream* z = state.get();
  if (z == nullptr) throw std::bad_alloc();
  // Deflate's window reaches back only kDictionarySize bytes, so a longer tail is trimmed to its
  // last bytes.
  if (!dictionary.empty()) {
    if (dictionary.size() > kDictionarySize)
      dictionary = dictionary.substr(dictionary.size() - kDictionarySize);
    deflateSetDictionary(z, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  // Deflate straight into `room` when it has space for the worst case; else
  // into a per-thread scratch buffer, copying out what was produced: cheaper
  // than zero-filling a fresh worst-case buffer for every piece.
  thread_local std::string scratch;
  // A margin over deflateBound; should the output still outgrow the buffer, the loop below doubles
  // it.
  const size_t bound = deflateBound(z, input.size()) + 16;
  // Capacity decides, not size: a recycled buffer can be empty yet still have the room.
  const bool direct = room.capacity() >= bound;
  std::string& buf = direct ? room : scratch;
  if (buf.size() < bound) resize_uninitialized(buf, bound);
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  size_t in_left = input.size();
  size_t produced = 0;
  while (true) {
    // avail_in is 32 bits wide: feed large inputs in slices.
    const uInt slice = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
    const bool final_slice = slice == in_left;
    z->avail_in = slice;
    // deflate is called until it leaves output space unused; a full output buffer means more
    // output may be pending, so the buffer is doubled and deflate runs again.
    do {
      if (produced == buf.size()) {
        resize_uninitialized(buf, buf.size() * 2);
      }
      z->next_out = reinterpret_cast<Bytef*>(buf.data() + produced);
      z->avail_out = static_cast<uInt>(std::min<size_t>(buf.size() - produced, 1u << 30));
      // This room, unlike the parameter, is the space offered to this one call; what deflate
      // leaves of it tells how much it wrote.
      const uInt room = z->avail_out;
      // Z_SYNC_FLUSH ends a piece that is not the last on a byte boundary without ending the
      // stream, so the pieces can be concatenated; Z_FINISH closes the stream on the last piece.
      deflate(z, final_slice ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH);
      produced += room - z->avail_out;
    } while (z->avail_out == 0);
    in_left -= slice;
    if (final_slice) break;
  }
  // Either way the result ends up in room and is moved out, so the buffer's memory goes with the
  // result.
  if (direct) {
    room.resize(produced);
  } else {
    room.assign(scratch.data(), produced);
    if (scratch.size() > (8u << 20)) std::string().swap(scratch);  // keep no huge scratch around
  }
  out.data = std::move(room);
  return out;
}

// Given the CRC of a first piece and the CRC of a following piece of size_b bytes, returns the CRC
// of the two together, so an entry's CRC follows from its pieces' CRCs taken in order.
uint32_t crc_combine(uint32_t a, uint32_t b, uint64_t size_b) {
  return static_cast<uint32_t>(crc32_combine64(a, b, static_cast<z_off64_t>(size_b)));
}

ZipWriter::ZipWriter(int fd, DosDateTime stamp) : fd_(fd), stamp_(stamp) {
  buffer_.reserve(kBufferSize);
}

// Retries after EINTR and after short writes; flushed_ grows by whatever reached the file, even
// when a later write then fails.
Result<void> ZipWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(write_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    flushed_ += static_cast<size_t>(n);
  }
  return {};
}

// The buffer is emptied even when the write fails.
Result<void> ZipWriter::flush() {
  auto r = write_all(buffer_);
  buffer_.clear();
  return r;
}

// offset_ advances first, so it counts every byte handed over, written yet or not. When the bytes
// do not fit, the buffer is flushed; pieces of 512 KiB or more then go straight to the file, and
// smaller ones start the new buffer. For example, 900 KiB buffered plus a 200 KiB piece writes the
// 900 KiB and buffers the 200 KiB.
Result<void> ZipWriter::append(std::string_view bytes) {
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kBufferSize / 2) return write_all(bytes);  // large pieces skip the copy
  }
  buffer_.append(bytes);
  return {};
}

// The local header is 30 bytes plus the name, with the CRC at byte 14 followed by the compressed
// and uncompressed sizes; these are zero when no sums are given, until end_entry patches them.
Result<void> ZipWriter::begin_entry(std::string_view name, const Sums* known) {
  if (known != nullptr && (known->size > kMax32 || known->compressed > kMax32)) {
    return fail(Error("file is too large for an archive entry", "zip::too_large"));
  }
  // Names count as duplicates only when their bytes are equal.
  if (!names_.emplace(name).second) {
    return fail(Error("duplicate file name in archive: " + std::string(name), "zip::duplicate"));
  }
  name_ = name;
  header_offset_ = offset_;
  data_written_ = 0;
  header_has_sums_ = known != nullptr;
  std::string h;
  h.reserve(30 + name.size());
  put32(h, kLocalSig);
  put16(h, kVersion);
  put16(h, is_ascii(name) ? 0 : kUtf8Flag);
  put16(h, kDeflate);
  put16(h, stamp_.time);
  put16(h, stamp_.date);
  put32(h, known ? known->crc : 0);
  put32(h, known ? static_cast<uint32_t>(known->compressed) : 0);
  put32(h, known ? static_cast<uint32_t>(known->size) : 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  h += name;
  return append(h);
}

Result<void> ZipWriter::write_data(std::string_view deflated) {
  data_written_ += deflated.size();
  return append(deflated);
}

// Refuses sizes over 32 bits before writing anything, since entries carry no large-file size
// fields.
Result<void> ZipWriter::end_entry(const Sums& sums) {
  if (sums.size > kMax32 || sums.compressed > kMax32) {
    return fail(Error("file is too large for an archive entry", "zip::too_large"));
  }
  if (!header_has_sums_) {
    char patch[12];
    set32(patch, sums.crc);
    set32(patch + 4, static_cast<uint32_t>(sums.compressed));
    set32(patch + 8, static_cast<uint32_t>(sums.size));
    const uint64_t at = header_offset_ + 14;
    // At or past flushed_, the 12 bytes are still in buffer_, at index at - flushed_.
    if (at >= flushed_) {
      std::memcpy(buffer_.data() + (at - flushed_), patch, sizeof patch);
    } else {
      // The header has reached the file already; the buffer holds only bytes after it.
      if (auto r = flush(); !r) return r;
      // The flush puts every byte up to offset_ in the file; pwrite then overwrites the 12 bytes
      // at their absolute position without moving the descriptor's write offset.
      if (pwrite(fd_, patch, sizeof patch, static_cast<off_t>(at)) !=
          static_cast<ssize_t>(sizeof patch)) {
        return fail(write_error(errno));
      }
    }
  }
  // A header at or past 4 GiB gets kMax32 in the offset field plus a large-file extra field (tag
  // 1, length 8, then the 64-bit offset), 12 bytes in all, and it needs version 4.5.
  const bool offset64 = header_offset_ >= kMax32;
  std::string& c = central_;
  put32(c, kCentralSig);
  put16(c, kMadeByUnix | (offset64 ? kVersion64 : kVersion));
  put16(c, offset64 ? kVersion64 : kVersion);
  put16(c, is_ascii(name_) ? 0 : kUtf8Flag);
  put16(c, kDeflate);
  put16(c, stamp_.time);
  put16(c, stamp_.date);
  put32(c, sums.crc);
  put32(c, static_cast<uint32_t>(sums.compressed));
  put32(c, static_cast<uint32_t>(sums.size));
  put16(c, static_cast<uint16_t>(name_.size()));
  put16(c, offset64 ? 12 : 0);  // extra field
  put16(c, 0);                  // comment
  put16(c, 0);                  // disk
  put16(c, 0);                  // internal attributes
  // External attributes: the Unix mode sits in the high 16 bits.
  put32(c, kUnixMode << 16);
  put32(c, offset64 ? kMax32 : static_cast<uint32_t>(header_offset_));
  c += name_;
  if (offset64) {
    put16(c, 0x0001);
    put16(c, 8);
    put64(c, header_offset_);
  }
  ++central_count_;
  return {};
}

// The central directory starts where the entry data ends, so cd_offset is offset_ before the
// directory is appended; its memory is released after that.
Result<uint64_t> ZipWriter::finish() {
  const uint64_t cd_offset = offset_;
  const uint64_t cd_size = central_.size();
  if (auto r = append(central_); !r) return fail(std::move(r.error()));
  std::string().swap(central_);
  std::string end;
  // The large-file end records are added when the entry count, or the directory's offset or size,
  // reaches a classic maximum.
  const bool large = central_count_ >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
  if (large) {
    const uint64_t end64_offset = offset_;
    put32(end, kEnd64Sig);
    // The size of this record after this field: 56 bytes in all, minus 12.
    put64(end, 44);
    put16(end, kMadeByUnix | kVersion64);
    put16(end, kVersion64);
    put32(end, 0);
    put32(end, 0);
    put64(end, central_count_);
    put64(end, central_count_);
    put64(end, cd_size);
    put64(end, cd_offset);
    put32(end, kLocator64Sig);
    // Locator fields: the disk of the large-file end record, its offset, and the total number of
    // disks, which is one.
    put32(end, 0);
    put64(end, end64_offset);
    put32(end, 1);
  }
  // In the classic end record, every field that would overflow holds its maximum, so readers look
  // for the large-file records.
  const uint16_t count16 =
      central_count_ >= kMax16 ? kMax16 : static_cast<uint16_t>(central_count_);
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  put16(end, count16);
  put16(end, count16);
  put32(end, cd_size >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_size));
  put32(end, cd_offset >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_offset));
  put16(end, 0);  // comment
  if (auto r = append(end); !r) return fail(std::move(r.error()));
  if (auto r = flush(); !r) return fail(std::move(r.error()));
  // offset_ is now the archive's size, since every byte has been flushed.
  return offset_;
}

}  // namespace tarn::zip
