/*
 * Checks the compression functions from both sides: the exact bytes and room they need, and how
 * they treat well-formed and damaged input. Predictable sample data is compressed into a member,
 * which the tests then compare, hand to the system's gzip program, or alter before decompressing.
 * A table of hand-built headers drives the parameterised test, with each header spliced onto a
 * real deflate body and trailer. Two tests need a gzip program on the search path and work on
 * files under a temporary root.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pivcore.h"
#include "tl/test_support.h"

extern char** environ;

namespace tl::piv {
namespace {

using Bytes = std::vector<uint8_t>;

// Repeats a 12-character text and adds one to the characters after every 97 bytes, so the data is
// repeatable and compressible without being purely periodic. Byte 97 would be 'e' and becomes 'f'.
Bytes Sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("certificate "[i % 12] + i / 97);
  return b;
}

Bytes Gz(const Bytes& in) {
  // This is the smallest room that compressgz accepts for the input, so each use of the helper
  // also exercises that limit.
  Bytes out(in.size() + in.size() / 1000 + 30);
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(compressgz(out.data(), &length, in.data(), static_cast<uint32_t>(in.size())), 0);
  out.resize(length);
  return out;
}

// Runs a program with a fixed argument vector; its exit status.
int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which is taken by value, so they are writable and
  // stay valid until the child has been waited for.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and gives -1, the same as one that could not be
  // started.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(compressgz, RoomRule) {
  const Bytes in = Sample(1000);
  // For 1000 input bytes the rule gives 1000 + 1 + 30 = 1031, so 1030 must fail and 1031 must
  // pass.
  Bytes out(1031);
  uint32_t length = 1030;
  EXPECT_EQ(compressgz(out.data(), &length, in.data(), 1000), Z_BUF_ERROR);
  length = 1031;
  EXPECT_EQ(compressgz(out.data(), &length, in.data(), 1000), Z_OK);
}

TEST(compressgz, HeaderAndTrailerBytes) {
  const Bytes in = Sample(1200);
  const Bytes member = Gz(in);
  // Ten header bytes and eight trailer bytes make 18, so anything larger holds some deflate data
  // and the offsets below stay in range.
  ASSERT_GT(member.size(), 18u);
  EXPECT_EQ(Bytes(member.begin(), member.begin() + 10), (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF}));
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, in.data(), static_cast<uInt>(in.size())));
  const size_t t = member.size() - 8;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(member[t + i], static_cast<uint8_t>(crc >> (8 * i)));
    // The length is stored low byte first: 1200 is 0x04B0, so the bytes are B0 04 00 00.
    EXPECT_EQ(member[t + 4 + i], static_cast<uint8_t>(in.size() >> (8 * i)));
  }
}

TEST(compressgz, OurMemberDecompressesWithTheSystemGzip) {
  tl::testing::TempRoot root;
  const Bytes in = Sample(3000);
  const Bytes member = Gz(in);
  root.WriteFile("cert.der.gz", std::string(member.begin(), member.end()));
  // gzip -d checks the trailer itself and writes its result under the name without .gz, which is
  // the file read next.
  ASSERT_EQ(RunProgram({"gzip", "-d", root.Path("cert.der.gz")}), 0);
  EXPECT_EQ(root.ReadFile("cert.der"), std::string(in.begin(), in.end()));
}

TEST(uncompressgz, MemberWithANameMadeByTheSystemGzip) {
  tl::testing::TempRoot root;
  const Bytes in = Sample(2000);
  root.WriteFile("cert.der", std::string(in.begin(), in.end()));
  ASSERT_EQ(RunProgram({"gzip", root.Path("cert.der")}), 0);  // keeps the name: FNAME set
  const std::string gz = root.ReadFile("cert.der.gz");
  // Without this check the test could pass on a member that has no name field to skip.
  ASSERT_EQ(gz[3] & 0x08, 0x08);
  Bytes out(32768);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(tluncompress(out.data(), &length, reinterpret_cast<const uint8_t*>(gz.data()),
                         static_cast<uint32_t>(gz.size())),
            0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), in);
}

struct HeaderCase {
  const char* name;
  Bytes header;  // replaces our 10-byte header
  int expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// The CRC covers all bytes already in header, so this must be applied last. For a bad one,
// flipping the lowest bit is enough.
Bytes WithHcrc(Bytes header, bool good) {
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, header.data(), static_cast<uInt>(header.size())));
  header.push_back(static_cast<uint8_t>(crc ^ (good ? 0 : 1)));
  header.push_back(static_cast<uint8_t>(crc >> 8));
  return header;
}

class HeaderFlags : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderFlags, OptionalFieldsAreSkipped) {
  const Bytes in = Sample(500);
  Bytes member = Gz(in);
  Bytes input = GetParam().header;
  // Only the ten header bytes are replaced. The trailer's CRC and length describe the uncompressed
  // data, so they still hold under another header.
  input.insert(input.end(), member.begin() + 10, member.end());
  Bytes out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(uncompressgz(out.data(), &length, input.data(), static_cast<uint32_t>(input.size())),
            GetParam().expected);
  if (GetParam().expected == Z_OK) {
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), in);
  }
}

// The last byte differs from the 0xFF that compressgz writes, which shows that the reader accepts
// members with another value there.
const Bytes kBase{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03};
// The bytes in rest must follow the field order the reader walks, as nothing here sorts or checks
// them.
Bytes Flags(uint8_t flags, Bytes rest = {}) {
  Bytes h = kBase;
  h[3] = flags;
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

// In "All", 0x1E sets header CRC, extra, name and comment together: 01 00 'x' is a one-byte extra
// field, then come "n" and "c" with their zeros. In "ExtraPastTheEnd" the claimed 65535 bytes
// exceed what is left of the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderFlags,
    ::testing::Values(HeaderCase{"Plain", Flags(0x00), Z_OK},
                      HeaderCase{"Text", Flags(0x01), Z_OK},
                      HeaderCase{"Extra", Flags(0x04, {0x03, 0x00, 'a', 'b', 'c'}), Z_OK},
                      HeaderCase{"Name", Flags(0x08, {'c', 'e', 'r', 't', 0}), Z_OK},
                      HeaderCase{"Comment", Flags(0x10, {'h', 'i', 0}), Z_OK},
                      HeaderCase{"All", WithHcrc(Flags(0x1E, {0x01, 0x00, 'x', 'n', 0, 'c', 0}), true), Z_OK},
                      HeaderCase{"HeaderCrcWrong", WithHcrc(Flags(0x02), false), Z_DATA_ERROR},
                      HeaderCase{"ReservedFlag", Flags(0x20), Z_DATA_ERROR},
                      HeaderCase{"ExtraPastTheEnd", Flags(0x04, {0xFF, 0xFF}), Z_DATA_ERROR},
                      HeaderCase{"MethodNotDeflate", Bytes{0x1F, 0x8B, 0x07, 0, 0, 0, 0, 0, 0, 0x03}, Z_DATA_ERROR}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(uncompressgz, TrailerChecks) {
  const Bytes in = Sample(800);
  Bytes member = Gz(in);
  Bytes out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  Bytes badCrc = member;
  // Eight bytes from the end is the first CRC byte. The decoded length still matches, so it is the
  // CRC comparison that refuses this member.
  badCrc[badCrc.size() - 8] ^= 0x01;
  EXPECT_EQ(uncompressgz(out.data(), &length, badCrc.data(), static_cast<uint32_t>(badCrc.size())), Z_DATA_ERROR);
  Bytes badLength = member;
  // Four bytes from the end is the lowest length byte, which turns the stored 800 into 801.
  badLength[badLength.size() - 4] ^= 0x01;
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(uncompressgz(out.data(), &length, badLength.data(), static_cast<uint32_t>(badLength.size())),
            Z_DATA_ERROR);
  // One byte too little room is reported as Z_BUF_ERROR and not as damaged data, while a buffer of
  // exactly 800 is enough.
  length = 799;
  EXPECT_EQ(uncompressgz(out.data(), &length, member.data(), static_cast<uint32_t>(member.size())), Z_BUF_ERROR);
  length = 800;
  EXPECT_EQ(uncompressgz(out.data(), &length, member.data(), static_cast<uint32_t>(member.size())), Z_OK);
  // Seventeen bytes is one less than an empty header and trailer need together.
  const Bytes tooShort(member.begin(), member.begin() + 17);
  EXPECT_EQ(uncompressgz(out.data(), &length, tooShort.data(), 17), Z_DATA_ERROR);
}

TEST(tlcompress, ModesAndZlibRoundTrip) {
  const Bytes in = Sample(1500);
  Bytes z(3000);
  uint32_t zLength = static_cast<uint32_t>(z.size());
  ASSERT_EQ(tlcompress(z.data(), &zLength, in.data(), static_cast<uint32_t>(in.size()), kCompressZlib), 0);
  // 0x78 is the first byte of a zlib stream with deflate and a 32 KB window, so this proves that
  // no gzip header was written.
  EXPECT_EQ(z[0], 0x78);
  Bytes out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(tluncompress(out.data(), &length, z.data(), zLength), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), in);
  uint32_t room = static_cast<uint32_t>(z.size());
  // Mode 3 names neither format and is refused before the buffers are used.
  EXPECT_EQ(tlcompress(z.data(), &room, in.data(), static_cast<uint32_t>(in.size()), 3), kUnknownCompressionMode);
}

}  // namespace
}  // namespace tl::piv
