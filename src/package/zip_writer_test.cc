/*
 * Tests the archive writer and its compression helpers by reading back the bytes they produce.
 * Small little-endian readers pull fields out of the written archive at fixed offsets, while a
 * raw-deflate inflater and a one-call zlib compressor give reference outputs to compare against.
 * deflate_piece is checked alone and then in pieces primed with the bytes before each piece.
 * ZipWriter is driven through a fixture that writes to a scratch file, requires finish to succeed
 * and returns the file's bytes. The archive tests then walk the entry headers, the directory
 * records and the end records by offset.
 */
#include "package/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "package/test_support.h"

namespace tarn::zip {
namespace {

// Fields are little-endian: the byte at `at` is the low one. u32 and u64 join two halves the same
// way, so bytes 01 02 read as 0x0201.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}
uint64_t u64(const std::string& b, size_t at) {
  return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}

// Window bits of -15 make zlib expect raw deflate with no header or trailer. The loop drains 64
// KiB at a time while inflate reports progress. Truncated or corrupt input ends the loop early,
// and the final check then fails the test.
std::string inflate_raw(std::string_view data) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// What zlib makes of `input` in one go with the archive's settings.
std::string one_shot(std::string_view input) {
  z_stream z{};
  // Level 6, a raw 32 KiB window, memory level 8 and the default strategy. deflateBound sizes the
  // buffer so the single Z_FINISH call can finish, and the resize trims it to what was written.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, input.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Gives the same text for the same seed. Words are picked at random from five, with a one-in-seven
// chance of a random byte after each, so the text compresses well but not trivially. The last word
// is cut so the length is exactly n.
std::string sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon\t"};
  while (s.size() < n) {
    s += words[rng() % 5];
    if (rng() % 7 == 0) s += static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Worked example: hours go into bits 11 and up, minutes into bits 5 and up, and 20 seconds become
// 10 two-second units. The date holds 2023 as 43 years after 1980, then month 11 and day 14.
TEST(DosDateTime, RoundsAndClamps) {
  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(dos_date_time(1700000000),
            (DosDateTime{(22 << 11) | (13 << 5) | 10, (43 << 9) | (11 << 5) | 14}));
  EXPECT_EQ(dos_date_time(1700000001), dos_date_time(1700000000));  // odd seconds round down
  const DosDateTime floor{0, (1 << 5) | 1};                         // 1980-01-01 00:00:00
  EXPECT_EQ(dos_date_time(0), floor);
  EXPECT_EQ(dos_date_time(315532799), floor);  // 1979-12-31 23:59:59
  EXPECT_EQ(dos_date_time(315532800), floor);  // 1980-01-01 00:00:00 itself
  // 2107-12-31 23:59:59 is the last moment that fits, since 127 is the largest seven-bit year. It
  // rounds down to 58 seconds, which is 29 units.
  EXPECT_EQ(dos_date_time(4354819199),
            (DosDateTime{(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31}));
  // Times past the range also clamp to the 1980 floor, not to the maximum.
  EXPECT_EQ(dos_date_time(4354819200), floor);  // 2108-01-01
  EXPECT_EQ(dos_date_time(-1), floor);
}

// With an empty dictionary and the last flag set, the output must match zlib's one-call output
// byte for byte, including for empty input. `size` counts the input bytes and `crc` is their plain
// CRC-32.
TEST(DeflatePiece, OnePieceIsZlibLevelSix) {
  for (size_t n : {0u, 1u, 1000u, 300000u}) {
    const std::string input = sample(n, 7);
    const Deflated d = deflate_piece("", input, true);
    EXPECT_EQ(d.data, one_shot(input)) << n;
    EXPECT_EQ(d.size, n);
    EXPECT_EQ(d.crc, crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(n)));
  }
}

TEST(DeflatePiece, PiecesConcatenateIntoOneStream) {
  // 700000 bytes in 256 KiB pieces make three pieces of 262144, 262144 and 175712 bytes, and only
  // the third is flagged last. Their outputs must inflate as one stream, and crc_combine folds in
  // each piece's CRC using that piece's length.
  const std::string input = sample(700000, 3);
  const size_t piece = 256 * 1024;
  std::string stream;
  uint32_t crc = 0;
  for (size_t at = 0; at < input.size(); at += piece) {
    const std::string_view part = std::string_view(input).substr(at, piece);
    // Each later piece is primed with the kDictionarySize bytes just before it, which needs
    // kDictionarySize to be no larger than the piece size.
    const std::string_view dict =
        at == 0 ? std::string_view()
                : std::string_view(input).substr(at - kDictionarySize, kDictionarySize);
    const Deflated d = deflate_piece(dict, part, at + piece >= input.size());
    crc = at == 0 ? d.crc : crc_combine(crc, d.crc, d.size);
    stream += d.data;
  }
  EXPECT_EQ(inflate_raw(stream), input);
  EXPECT_EQ(
      crc, crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
  // The dictionary keeps the ratio close to one stream's.
  EXPECT_LT(stream.size(), one_shot(input).size() * 101 / 100);
}

class ZipWriterTest : public ::testing::Test {
 protected:
  // Opens a fresh scratch file, lets `body` add entries and requires finish to succeed. The writer
  // lives in an inner scope, so it is destroyed before the descriptor is closed and the file is
  // read back.
  std::string write(const std::function<void(ZipWriter&)>& body) {
    const auto path = dir_ / "out.zip";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    {
      ZipWriter w(fd, stamp_);
      body(w);
      EXPECT_TRUE(w.finish().has_value());
    }
    close(fd);
    return slurp(path);
  }
  testing::ScratchDir dir_;
  DosDateTime stamp_ = dos_date_time(1700000000);
};

// With no entries the archive is one 22-byte record: four signature bytes, then zero counts, sizes
// and offsets, and no comment.
TEST_F(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone) {
  const std::string z = write([](ZipWriter&) {});
  EXPECT_EQ(z, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Both entries hold the same compressed body. The first gets its sums before its data and the
// second only at end_entry, yet both headers must match, so the patched values land in the header
// itself.
TEST_F(ZipWriterTest, HeadersCarryTheFixedFields) {
  const std::string body = sample(5000, 1);
  const Deflated d = deflate_piece("", body, true);
  const std::string name = "dir/caf\xC3\xA9.txt";
  const std::string z = write([&](ZipWriter& w) {
    const ZipWriter::Sums sums{d.crc, d.data.size(), d.size};
    ASSERT_TRUE(w.begin_entry("a.txt", &sums));
    ASSERT_TRUE(w.write_data(d.data));
    ASSERT_TRUE(w.end_entry(sums));
    ASSERT_TRUE(w.begin_entry(name));  // sums patched in afterwards
    ASSERT_TRUE(w.write_data(d.data));
    ASSERT_TRUE(w.end_entry(sums));
  });

  // Each header is 30 fixed bytes, then the name, then the data. No descriptor or extra field
  // follows, so the next header starts right after the data.
  size_t at = 0;
  for (const std::string& n : {std::string("a.txt"), name}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(u32(z, at), 0x04034b50u);
    EXPECT_EQ(u16(z, at + 4), 20);                      // version needed
    EXPECT_EQ(u16(z, at + 6), n == name ? 0x0800 : 0);  // UTF-8 flag only when needed
    EXPECT_EQ(u16(z, at + 8), 8);                       // Deflate
    EXPECT_EQ(u16(z, at + 10), stamp_.time);
    EXPECT_EQ(u16(z, at + 12), stamp_.date);
    EXPECT_EQ(u32(z, at + 14), d.crc);
    EXPECT_EQ(u32(z, at + 18), d.data.size());
    EXPECT_EQ(u32(z, at + 22), d.size);
    EXPECT_EQ(u16(z, at + 26), n.size());
    EXPECT_EQ(u16(z, at + 28), 0);  // no extra field
    EXPECT_EQ(z.substr(at + 30, n.size()), n);
    EXPECT_EQ(inflate_raw(z.substr(at + 30 + n.size(), d.data.size())), body);
    at += 30 + n.size() + d.data.size();
  }
  // The directory starts right after the last entry's data. `local` recomputes each header's
  // offset for comparison: 0 for the first, then 30 + 5 + the compressed size for the second.
  const size_t cd = at;
  size_t local = 0;
  for (const std::string& n : {std::string("a.txt"), name}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(u32(z, at), 0x02014b50u);
    EXPECT_EQ(u16(z, at + 4), 0x0314);  // made by Unix, 2.0
    EXPECT_EQ(u16(z, at + 8), n == name ? 0x0800 : 0);
    EXPECT_EQ(u16(z, at + 10), 8);
    EXPECT_EQ(u32(z, at + 16), d.crc);
    // Unix regular-file mode 0755 in the high 16 bits.
    EXPECT_EQ(u32(z, at + 38), 0100755u << 16);  // external attributes
    EXPECT_EQ(u32(z, at + 42), local);
    EXPECT_EQ(z.substr(at + 46, n.size()), n);
    local += 30 + n.size() + d.data.size();
    at += 46 + n.size();
  }
  // The end record counts two entries both on this disk and in total, gives the directory's length
  // and start, and ends the file with no comment.
  ASSERT_EQ(u32(z, at), 0x06054b50u);
  EXPECT_EQ(u16(z, at + 8), 2);
  EXPECT_EQ(u16(z, at + 10), 2);
  EXPECT_EQ(u32(z, at + 12), at - cd);
  EXPECT_EQ(u32(z, at + 16), cd);
  EXPECT_EQ(at + 22, z.size());
}

// Refused calls return errors but leave the writer usable, since the fixture's finish must still
// succeed.
TEST_F(ZipWriterTest, RefusesDuplicatesAndOversizedEntries) {
  write([](ZipWriter& w) {
    const Deflated d = deflate_piece("", "x", true);
    const ZipWriter::Sums sums{d.crc, d.data.size(), d.size};
    ASSERT_TRUE(w.begin_entry("same", &sums));
    ASSERT_TRUE(w.write_data(d.data));
    ASSERT_TRUE(w.end_entry(sums));
    auto dup = w.begin_entry("same", &sums);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), "zip::duplicate");
    // 2^32 uncompressed bytes is one more than a 32-bit size field holds.
    const ZipWriter::Sums huge{0, 10, 0x100000000ull};
    auto big = w.begin_entry("big", &huge);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), "zip::too_large");
  });
}

// 70000 entries are more than the 65535 a 16-bit count can hold. The end record's count therefore
// saturates at 0xFFFF, and the larger records come before it.
TEST_F(ZipWriterTest, ManyEntriesGetTheLargeEndRecords) {
  const size_t count = 70000;
  const Deflated d = deflate_piece("", "", true);
  const ZipWriter::Sums sums{d.crc, d.data.size(), 0};
  const std::string z = write([&](ZipWriter& w) {
    for (size_t i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      ASSERT_TRUE(w.begin_entry(name, &sums));
      ASSERT_TRUE(w.write_data(d.data));
      ASSERT_TRUE(w.end_entry(sums));
    }
  });
  const size_t end = z.size() - 22;
  ASSERT_EQ(u32(z, end), 0x06054b50u);
  EXPECT_EQ(u16(z, end + 8), 0xFFFF);
  // A 20-byte locator sits just before the 22-byte end record and holds, at offset 8, where the
  // larger end record starts. That record carries both 64-bit counts and the directory offset,
  // which still fits in 32 bits here and so equals the end record's.
  const size_t locator = end - 20;
  ASSERT_EQ(u32(z, locator), 0x07064b50u);
  const uint64_t end64 = u64(z, locator + 8);
  ASSERT_EQ(u32(z, end64), 0x06064b50u);
  EXPECT_EQ(u64(z, end64 + 24), count);
  EXPECT_EQ(u64(z, end64 + 32), count);
  EXPECT_EQ(u64(z, end64 + 48), u32(z, end + 16));  // central directory offset
}

}  // namespace
}  // namespace tarn::zip
