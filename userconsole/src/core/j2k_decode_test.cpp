// Decoding with the JPEG 2000 handler: component layouts to 8-bit RGB, files
// of the OpenJPEG tools, our files read by opj_decompress, and cut, corrupt
// and oversized files refused quietly.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>

#include <cmath>
#include <string>

#include "j2k_handler.h"
#include "j2k_images.h"
#include "tl/test_support.h"

namespace {

using tl::j2ktest::Component;
using tl::j2ktest::Encode;
using tl::j2ktest::Layout;
using tl::j2ktest::ReadJ2K;

// A sample of prec bits as the handler scales it to 8 bits.
int To8(int64_t value, int prec) {
  // The same integer rounding as Channel::Level8, so expected pixels can be compared with no
  // tolerance. The value must already be unsigned: 8 of 4 bits gives (2040 + 7) / 15 = 136.
  const int64_t max = (int64_t{1} << prec) - 1;
  return static_cast<int>((value * 255 + max / 2) / max);
}

// Samples that differ between neighbours and components.
std::function<int(OPJ_UINT32, OPJ_UINT32)> Pattern(int component, int prec, int offset = 0) {
  // The factor span / 64 + 1 spreads the values over higher precisions: it is 5 for 8 bits and 65
  // for 12. Component 1 at (1, 0) with 8 bits gives (37 + 59) * 5 % 256 = 224. The offset is taken
  // off after the modulo, so a signed component gets the same pattern moved down by half its
  // range.
  return [=](OPJ_UINT32 i, OPJ_UINT32 j) {
    const int64_t span = int64_t{1} << prec;
    return static_cast<int>((int64_t{i} * 37 + int64_t{j} * 101 + component * 59) * (span / 64 + 1) % span) - offset;
  };
}

// Flat colours as sYCC: left half red, right half blue.
constexpr int kRedYcc[3] = {76, 85, 255};
// Y, Cb and Cr in that order, rounded to whole numbers. Converting back gives (0, 0, 254) here and
// (254, 0, 0) for red, which is why the sYCC cases allow a small tolerance.
constexpr int kBlueYcc[3] = {29, 255, 107};
// Here c picks the entry of the colour triple, 0 for luma and 1 or 2 for chroma. The split is a
// column of the reference grid, not a sample index. An even split keeps a chroma sample of step 2
// from covering both colours.
Component YccHalves(int c, OPJ_UINT32 step, OPJ_UINT32 splitColumn) {
  Component comp;
  comp.dx = comp.dy = step;
  comp.value = [=](OPJ_UINT32 x, OPJ_UINT32) { return x < splitColumn ? kRedYcc[c] : kBlueYcc[c]; };
  return comp;
}

// One component layout, the format it is encoded in and what reading it back must give.
struct LayoutCase {
  const char* name;
  Layout layout;
  OPJ_CODEC_FORMAT codec;
  // The expected pixel at (x, y), a tolerance; null: the read is refused.
  std::function<QRgb(int x, int y)> expected;
  // Largest difference allowed in each of red, green and blue: 0 where samples are only scaled, 3
  // where sYCC is converted.
  int tolerance;
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

// Encodes the layout, reads it through the handler and compares every pixel with the expected
// function.
TEST_P(Layouts, Read_ComponentsAsRgb) {
  const LayoutCase& c = GetParam();
  const QByteArray bytes = Encode(c.layout, c.codec);
  // Without this check a failed encode would let the refusal case pass, since empty input gives no
  // image either.
  ASSERT_FALSE(bytes.isEmpty());
  const QImage image = ReadJ2K(bytes);
  if (!c.expected) {
    EXPECT_TRUE(image.isNull());
    return;
  }
  ASSERT_FALSE(image.isNull());
  // The size must match first: the loops below run over the decoded image, so a smaller one would
  // leave pixels unchecked.
  ASSERT_EQ(image.size(), QSize(static_cast<int>(c.layout.width), static_cast<int>(c.layout.height)));
  int wrong = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb got = image.pixel(x, y);
      const QRgb want = c.expected(x, y);
      if (std::abs(qRed(got) - qRed(want)) > c.tolerance || std::abs(qGreen(got) - qGreen(want)) > c.tolerance ||
          std::abs(qBlue(got) - qBlue(want)) > c.tolerance) {
        // Only the first three wrong pixels are printed, but all are counted for the check after
        // the loops.
        if (++wrong <= 3)
          ADD_FAILURE() << "at " << x << "," << y << " got " << std::hex << got << " want " << want;
      }
    }
  EXPECT_EQ(wrong, 0);
}

// Both sizes are odd, so a component at step 2 from origin 0 has 19 x 12 samples and its last
// column and row serve one pixel each.
constexpr OPJ_UINT32 kW = 37;
constexpr OPJ_UINT32 kH = 23;

// A 37 x 23 image whose top left pixel lies at (x0, y0) of the reference grid. The origin moves
// the image without changing its size.
Layout Plain(OPJ_COLOR_SPACE space, std::vector<Component> components, OPJ_UINT32 x0 = 0, OPJ_UINT32 y0 = 0) {
  Layout layout;
  layout.x0 = x0;
  layout.y0 = y0;
  layout.width = kW;
  layout.height = kH;
  layout.space = space;
  layout.components = std::move(components);
  return layout;
}

// A signed component holds the pattern less half its range, so 12-bit samples run from -2048 to
// 2047. The reader has to add that half back.
Component Comp(int index, OPJ_UINT32 prec = 8, bool sgnd = false, bool alpha = false) {
  Component comp;
  comp.prec = prec;
  comp.sgnd = sgnd;
  comp.alpha = alpha;
  comp.value = Pattern(index, static_cast<int>(prec), sgnd ? 1 << (prec - 1) : 0);
  return comp;
}

// The expected pixel of components 0..2 (or 0 alone, grey) laid out by Comp.
std::function<QRgb(int, int)> Expect(int prec, bool sgnd, bool grey) {
  // Calls Pattern with pixel coordinates, so it fits components of step 1 in an image at origin
  // (0, 0). The offset taken off for signed samples is added again before scaling, as Unsigned
  // does in the handler's conversion.
  return [=](int x, int y) {
    auto level = [&](int c) {
      const int offset = sgnd ? 1 << (prec - 1) : 0;
      return To8(Pattern(c, prec, offset)(x, y) + offset, prec);
    };
    return grey ? qRgb(level(0), level(0), level(0)) : qRgb(level(0), level(1), level(2));
  };
}

// The split is an image column here, while YccHalves counts on the reference grid: with the image
// starting at 3, grid column 20 is pixel column 17.
std::function<QRgb(int, int)> RedBlueHalves(int split) {
  return [=](int x, int) { return x < split ? qRgb(255, 0, 0) : qRgb(0, 0, 255); };
}

// The cases cover each branch of ComponentsToRgb: grey by colour space or by component count,
// three components as RGB, sYCC stated or inferred from subsampling, and the refusal of RGB
// components on different grids. Alpha and a fourth component must leave the result unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layouts,
    ::testing::Values(
        LayoutCase{"Rgb8", Plain(OPJ_CLRSPC_SRGB, {Comp(0), Comp(1), Comp(2)}), OPJ_CODEC_JP2, Expect(8, false, false), 0},
        LayoutCase{"Grey8", Plain(OPJ_CLRSPC_GRAY, {Comp(0)}), OPJ_CODEC_JP2, Expect(8, false, true), 0},
        LayoutCase{"GreyCodeStream", Plain(OPJ_CLRSPC_UNSPECIFIED, {Comp(0)}), OPJ_CODEC_J2K, Expect(8, false, true), 0},
        LayoutCase{"GreyWithAlpha", Plain(OPJ_CLRSPC_GRAY, {Comp(0), Comp(1, 8, false, true)}), OPJ_CODEC_JP2,
                   Expect(8, false, true), 0},
        LayoutCase{"RgbWithAlpha", Plain(OPJ_CLRSPC_SRGB, {Comp(0), Comp(1), Comp(2), Comp(3, 8, false, true)}),
                   OPJ_CODEC_JP2, Expect(8, false, false), 0},
        LayoutCase{"Rgb12", Plain(OPJ_CLRSPC_SRGB, {Comp(0, 12), Comp(1, 12), Comp(2, 12)}), OPJ_CODEC_JP2,
                   Expect(12, false, false), 0},
        LayoutCase{"Rgb16", Plain(OPJ_CLRSPC_SRGB, {Comp(0, 16), Comp(1, 16), Comp(2, 16)}), OPJ_CODEC_JP2,
                   Expect(16, false, false), 0},
        LayoutCase{"SignedRgb12", Plain(OPJ_CLRSPC_SRGB, {Comp(0, 12, true), Comp(1, 12, true), Comp(2, 12, true)}),
                   OPJ_CODEC_JP2, Expect(12, true, false), 0},
        LayoutCase{"Grey4", Plain(OPJ_CLRSPC_GRAY, {Comp(0, 4)}), OPJ_CODEC_JP2, Expect(4, false, true), 0},
        LayoutCase{"Grey1", Plain(OPJ_CLRSPC_GRAY, {Comp(0, 1)}), OPJ_CODEC_JP2, Expect(1, false, true), 0},
        // CMYK and a code stream without a colour space: the first three as RGB.
        LayoutCase{"CmykFirstThree", Plain(OPJ_CLRSPC_CMYK, {Comp(0), Comp(1), Comp(2), Comp(3)}), OPJ_CODEC_JP2,
                   Expect(8, false, false), 0},
        LayoutCase{"RgbCodeStream", Plain(OPJ_CLRSPC_UNSPECIFIED, {Comp(0), Comp(1), Comp(2)}), OPJ_CODEC_J2K,
                   Expect(8, false, false), 0},
        LayoutCase{"SyccFullChroma",
                   Plain(OPJ_CLRSPC_SYCC, {YccHalves(0, 1, 18), YccHalves(1, 1, 18), YccHalves(2, 1, 18)}),
                   OPJ_CODEC_JP2, RedBlueHalves(18), 3},
        LayoutCase{"SyccSubsampled",
                   Plain(OPJ_CLRSPC_SYCC, {YccHalves(0, 1, 18), YccHalves(1, 2, 18), YccHalves(2, 2, 18)}),
                   OPJ_CODEC_JP2, RedBlueHalves(18), 3},
        // A code stream states no colour space: subsampled chroma says sYCC.
        LayoutCase{"SubsampledCodeStreamAsYcc",
                   Plain(OPJ_CLRSPC_UNSPECIFIED, {YccHalves(0, 1, 18), YccHalves(1, 2, 18), YccHalves(2, 2, 18)}),
                   OPJ_CODEC_J2K, RedBlueHalves(18), 3},
        // The image starts at (3, 1) on the reference grid: pixel x lies at
        // 3 + x, the first chroma sample at 4.
        LayoutCase{"SyccSubsampledOffsetOrigin",
                   Plain(OPJ_CLRSPC_SYCC, {YccHalves(0, 1, 20), YccHalves(1, 2, 20), YccHalves(2, 2, 20)}, 3, 1),
                   OPJ_CODEC_JP2, RedBlueHalves(17), 3},
        // RGB components of different sizes do not make an image.
        LayoutCase{"RgbOfDifferentSizesRefused",
                   Plain(OPJ_CLRSPC_SRGB, {Comp(0), Comp(1), YccHalves(2, 2, 18)}), OPJ_CODEC_JP2, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Files made by opj_compress from a PPM or PGM (lossless), read in the
// handler sample for sample.
struct ToolCase {
  const char* name;
  int components;
  // Largest sample value in the PNM. It must fit prec: 4095 goes with 12 bits, 255 with 8.
  int maxval;
  const char* extension;  // .jp2: JP2 file; .j2k: code stream
  int prec;
};

class ToolFiles : public ::testing::TestWithParam<ToolCase> {};

// Checks the handler against files of an independent encoder, so that a mistake shared by our own
// writer and reader cannot hide.
TEST_P(ToolFiles, Read_OpjCompressOutput) {
  const ToolCase& c = GetParam();
  const std::string tool = tl::j2ktest::ToolPath("opj_compress");
  // A machine without the OpenJPEG tools skips the case and does not fail it.
  if (tool.empty()) GTEST_SKIP() << "opj_compress not found";
  tl::testing::TempRoot root;
  const int width = 67;
  const int height = 45;
  // The modulo keeps samples within 0..maxval; (1, 1) of component 0 gives 150. The term for comp
  // makes the three channels differ, so swapped channels would show.
  auto sample = [&](int x, int y, int comp) { return (x * 53 + y * 97 + comp * 331) % (c.maxval + 1); };
  const std::string input = root.Path(c.components == 3 ? "in.ppm" : "in.pgm");
  const std::string output = root.Path(std::string("out") + c.extension);
  ASSERT_TRUE(tl::j2ktest::WriteFile(input, tl::j2ktest::Pnm(width, height, c.components, c.maxval, sample)));
  ASSERT_TRUE(tl::j2ktest::RunTool(tool, {"-i", input, "-o", output}));
  const QByteArray bytes = tl::j2ktest::ReadFile(output);
  {
    // The type check has a buffer of its own. ReadJ2K below is given the bytes, so the position
    // getType leaves behind cannot affect the read.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(J2KHandler::getType(&buffer),
              std::string(c.extension) == ".jp2" ? J2KHandler::kJp2File : J2KHandler::kCodeStream);
  }
  const QImage image = ReadJ2K(bytes);
  ASSERT_FALSE(image.isNull());
  ASSERT_EQ(image.size(), QSize(width, height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int r = To8(sample(x, y, 0), c.prec);
      const QRgb want = c.components == 3 ? qRgb(r, To8(sample(x, y, 1), c.prec), To8(sample(x, y, 2), c.prec))
                                          : qRgb(r, r, r);
      // Stops at the first wrong pixel. Exact equality holds only because the tool's output is
      // lossless.
      ASSERT_EQ(image.pixel(x, y), want) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolFiles,
                         ::testing::Values(ToolCase{"Rgb", 3, 255, ".jp2", 8}, ToolCase{"Grey", 1, 255, ".jp2", 8},
                                           // A 16-bit PNM of maxval 4095 gives 12-bit components.
                                           ToolCase{"Rgb12", 3, 4095, ".jp2", 12},
                                           ToolCase{"Grey12", 1, 4095, ".jp2", 12},
                                           ToolCase{"RgbCodeStream", 3, 255, ".j2k", 8},
                                           ToolCase{"GreyCodeStream", 1, 255, ".j2k", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reverse check: a file of our writer must be readable by the OpenJPEG tool, with the right
// size and nearly the right colours.
TEST(J2KHandlerOutput, Write_DecodedByOpjDecompress) {
  const std::string tool = tl::j2ktest::ToolPath("opj_decompress");
  if (tool.empty()) GTEST_SKIP() << "opj_decompress not found";
  tl::testing::TempRoot root;
  QImage source(80, 60, QImage::Format_RGB32);
  // Two flat halves that meet at column 40. The colours differ in all three channels, so a wrong
  // channel order would exceed the tolerance.
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) source.setPixel(x, y, x < 40 ? qRgb(200, 40, 60) : qRgb(30, 180, 220));
  QBuffer buffer;
  ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
  J2KHandler writer;
  writer.setDevice(&buffer);
  ASSERT_TRUE(writer.write(source));
  ASSERT_TRUE(tl::j2ktest::WriteFile(root.Path("ours.jp2"), buffer.data()));
  ASSERT_TRUE(tl::j2ktest::RunTool(tool, {"-i", root.Path("ours.jp2"), "-o", root.Path("ours.ppm")}));
  int width = 0;
  int height = 0;
  QByteArray samples;
  ASSERT_TRUE(tl::j2ktest::ParsePpm(tl::j2ktest::ReadFile(root.Path("ours.ppm")), &width, &height, &samples));
  // The sample offsets below count on rows of 80 pixels, so a wrong size has to end the test here.
  ASSERT_EQ(width, 80);
  ASSERT_EQ(height, 60);
  // Both columns lie about 30 pixels from the edge between the halves, where lossy coding disturbs
  // the flat colour least.
  for (const int x : {10, 70}) {
    // Three bytes a pixel without row padding: column 10 of row 30 starts at byte (2400 + 10) * 3
    // = 7230.
    const auto* p = reinterpret_cast<const uint8_t*>(samples.constData()) + (30 * 80 + x) * 3;
    const QRgb want = source.pixel(x, 30);
    EXPECT_NEAR(p[0], qRed(want), 8) << x;
    EXPECT_NEAR(p[1], qGreen(want), 8) << x;
    EXPECT_NEAR(p[2], qBlue(want), 8) << x;
  }
}

// Reads bytes and answers whether it succeeded, with the library's
// messages, if any, caught.
bool ReadsQuietly(const QByteArray& bytes, std::string* output) {
  ::testing::internal::CaptureStderr();
  // Nothing may return between the start of the capture and its end: googletest allows one capture
  // of stderr at a time, so one left open would break the next.
  const bool read = !ReadJ2K(bytes).isNull();
  *output = ::testing::internal::GetCapturedStderr();
  return read;
}

// A 64 x 48 JP2 file from our own writer, or an empty array when writing fails. The yellow
// diagonal ends at (63, 47), the last pixel.
QByteArray OurJp2() {
  QImage source(64, 48, QImage::Format_RGB32);
  source.fill(qRgb(90, 120, 150));
  for (int x = 0; x < 64; ++x) source.setPixel(x, x * 3 / 4, qRgb(255, 255, 0));
  QBuffer buffer;
  buffer.open(QIODevice::ReadWrite);
  J2KHandler writer;
  writer.setDevice(&buffer);
  return writer.write(source) ? buffer.data() : QByteArray();
}

// A bare code stream without JP2 boxes. SetImageSize relies on this, because its byte positions
// count from the start of the code stream.
QByteArray CodeStream() {
  return Encode(Plain(OPJ_CLRSPC_UNSPECIFIED, {Comp(0), Comp(1), Comp(2)}), OPJ_CODEC_J2K);
}

// Where to cut which of the two sample files.
struct CutCase {
  const char* name;
  bool jp2;
  // Bytes kept: a count, or when negative that many fewer than the file.
  qsizetype keep;
};

class Cut : public ::testing::TestWithParam<CutCase> {};

// Cuts a file that is known to read and expects both a refusal and nothing on stderr.
TEST_P(Cut, Read_CutFileRefusedQuietly) {
  const CutCase& c = GetParam();
  const QByteArray whole = c.jp2 ? OurJp2() : CodeStream();
  ASSERT_GT(whole.size(), 200);
  // Shows that the whole file reads, so the refusal below comes from the cut.
  ASSERT_FALSE(ReadJ2K(whole).isNull());
  // With -100, a file of 2000 bytes keeps 1900. A count must be below the file's size, since
  // left() would otherwise return the whole file and the case would fail.
  const qsizetype keep = c.keep >= 0 ? c.keep : whole.size() + c.keep;
  std::string messages;
  EXPECT_FALSE(ReadsQuietly(whole.left(keep), &messages)) << keep << " of " << whole.size();
  EXPECT_EQ(messages, "");
}

// The cuts move from the start of the file to its end. The JP2 signature box is 12 bytes long, so
// 6 stops inside it, 12 right behind it and 24 in the box that follows. In a code stream, 2 bytes
// are the SOC marker alone and 20 end inside the SIZ segment.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cut,
    ::testing::Values(CutCase{"Empty", true, 0}, CutCase{"InSignatureBox", true, 6},
                      CutCase{"AfterSignatureBox", true, 12}, CutCase{"InFileTypeBox", true, 24},
                      CutCase{"InHeaderBox", true, 60}, CutCase{"InCodeStreamHeader", true, 120},
                      CutCase{"HalfOfTheData", true, 1500}, CutCase{"LastHundredBytes", true, -100},
                      CutCase{"CodeStreamMarkerOnly", false, 2}, CutCase{"InImageSize", false, 20},
                      CutCase{"CodeStreamHeader", false, 90}, CutCase{"CodeStreamHalf", false, 700},
                      CutCase{"CodeStreamLastHundredBytes", false, -100}),
    [](const auto& info) { return std::string(info.param.name); });

// The SIZ marker segment right after the code stream's SOC: its width and
// height (Xsiz, Ysiz at bytes 8 and 12) and tile size (XTsiz, YTsiz at 24
// and 28), big-endian.
void SetImageSize(QByteArray& codeStream, uint32_t width, uint32_t height) {
  // Writes v with its highest byte first: 32768 becomes 00 00 80 00. The array must already reach
  // past byte 31.
  auto put = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) codeStream[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(8, width);
  put(12, height);
  // The tile grows with the image, so one tile still covers it. With the old tile size the header
  // could be refused for its number of tiles and not for the size under test.
  put(24, width);
  put(28, height);
}

struct CorruptCase {
  const char* name;
  // A function, so the bytes are built when the test runs and not while the cases are being
  // registered.
  std::function<QByteArray()> make;
};

class Corrupt : public ::testing::TestWithParam<CorruptCase> {};

// Unlike the cut files, these have wrong or contradictory contents. They too must be refused
// without a message.
TEST_P(Corrupt, Read_CorruptFileRefusedQuietly) {
  std::string messages;
  EXPECT_FALSE(ReadsQuietly(GetParam().make(), &messages));
  EXPECT_EQ(messages, "");
}

// The cases go from a valid start with nonsense behind it, through headers with impossible sizes,
// to a header closed at once by the end marker FF D9. The byte strings carry explicit lengths
// because a zero byte would otherwise end them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Corrupt,
    ::testing::Values(
        CorruptCase{"SignatureBoxThenZeros",
                    [] { return QByteArray("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12) + QByteArray(500, 0); }},
        CorruptCase{"MarkerThenNoise",
                    [] {
                      // SOC and the SIZ marker are right, but the noise starts with 11 and 84, so
                      // the segment claims 11 * 256 + 84 = 2900 bytes where 400 follow.
                      QByteArray bytes("\xFF\x4F\xFF\x51", 4);
                      for (int i = 0; i < 400; ++i) bytes.append(static_cast<char>(i * 73 + 11));
                      return bytes;
                    }},
        CorruptCase{"NotAnImage", [] { return QByteArray("GIF89a, or any other file"); }},
        // 32768 x 32768 pixels: past the cap before a sample is decoded.
        CorruptCase{"HugeImage",
                    [] {
                      QByteArray bytes = CodeStream();
                      // Only the header changes; the data is still that of a 37 x 23 image. The
                      // claimed 2^30 pixels are 16 times 64 Mi.
                      SetImageSize(bytes, 32768, 32768);
                      return bytes;
                    }},
        CorruptCase{"ZeroWidth",
                    [] {
                      QByteArray bytes = CodeStream();
                      // This sets the tile width to 0 as well, so a reader that divides by either
                      // before checking would fail here.
                      SetImageSize(bytes, 0, kH);
                      return bytes;
                    }},
        CorruptCase{"CodeStreamWithoutTileData", [] { return CodeStream().left(90) + QByteArray("\xFF\xD9", 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The decoded image must fit QImageReader's allocation limit, as the photo
// decoder sets it.
TEST(J2KHandlerLimits, Read_ImageOverTheAllocationLimitRefused) {
  Layout layout = Plain(OPJ_CLRSPC_GRAY, {Comp(0)});
  layout.width = 1024;
  layout.height = 600;  // 2.4 MiB as 32-bit pixels
  const QByteArray bytes = Encode(layout, OPJ_CODEC_J2K);
  ASSERT_FALSE(bytes.isEmpty());
  // The limit is global to the process, so it is put back after the reads to keep other tests from
  // running under it.
  const int limit = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(2);
  const QImage refused = ReadJ2K(bytes);
  QImageReader::setAllocationLimit(3);
  // The same bytes must read once the limit is 3 MiB, which shows that the first refusal came from
  // the limit and not from the file.
  const QImage read = ReadJ2K(bytes);
  QImageReader::setAllocationLimit(limit);
  EXPECT_TRUE(refused.isNull());
  EXPECT_EQ(read.size(), QSize(1024, 600));
}

// Width x height beyond the cap is refused even without an allocation limit.
TEST(J2KHandlerLimits, Read_PixelCapWithoutAllocationLimit) {
  QByteArray bytes = CodeStream();
  // 8193 x 8192 is 67117056, which is 8192 pixels above 64 Mi (67108864).
  SetImageSize(bytes, 8193, 8192);  // just over 64 Mi pixels
  const int limit = QImageReader::allocationLimit();
  // In Qt, 0 switches the allocation limit off, so the refusal cannot come from there.
  QImageReader::setAllocationLimit(0);
  const QImage image = ReadJ2K(bytes);
  QImageReader::setAllocationLimit(limit);
  EXPECT_TRUE(image.isNull());
}

}  // namespace
