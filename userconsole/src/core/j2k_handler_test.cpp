// The JPEG 2000 handler's interface: format by the first bytes, options,
// the stream's seek rule, writing and reading back, and the plug-in class.
#include "j2k_handler.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImageReader>

#include <string>

#include "j2k_images.h"
#include "j2k_plugin.h"
#include "j2k_stream.h"

namespace {

using tl::j2ktest::ReadJ2K;

// The length is passed because the literal opens with zero bytes: without it, QByteArray would
// stop at the first zero and hold nothing. getType compares only the first six bytes; the write
// test expects all twelve at the start of its output.
const QByteArray kJp2Signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);

// One device content with the type and format expected for it. The name becomes the test's suffix,
// so it must be unique and purely alphanumeric.
struct FormatCase {
  const char* name;
  QByteArray bytes;
  int type;
  const char* format;
};

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, CanRead_FormatByTheFirstSixBytes) {
  const FormatCase& c = GetParam();
  QBuffer buffer;
  buffer.setData(c.bytes);
  ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
  EXPECT_EQ(J2KHandler::getType(&buffer), c.type);
  // The static canRead refuses only a null device, so it is true for each case here, even the
  // empty buffer.
  EXPECT_TRUE(J2KHandler::canRead(&buffer));
  J2KHandler handler;
  handler.setDevice(&buffer);
  EXPECT_TRUE(handler.canRead());
  // canRead sets the format as a side effect, so this has to follow the call above; the handler
  // was given no format of its own.
  EXPECT_EQ(handler.format(), QByteArray(c.format));
  EXPECT_EQ(buffer.pos(), 0);  // peeked, not consumed
}

// The boundary is six bytes. With five, peek returns a shorter array that cannot equal the
// signature start, so the answer is a code stream. A differing fourth byte (0D for 0C) gives the
// same, as there is no check for a code stream's own marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, Format,
    ::testing::Values(FormatCase{"Jp2Signature", kJp2Signature, J2KHandler::kJp2File, "jp2"},
                      FormatCase{"SixBytesOfTheBox", kJp2Signature.left(6), J2KHandler::kJp2File, "jp2"},
                      FormatCase{"FiveBytesOfTheBox", kJp2Signature.left(5), J2KHandler::kCodeStream, "jpc"},
                      FormatCase{"CodeStreamMarker", QByteArray("\xFF\x4F\xFF\x51", 4), J2KHandler::kCodeStream,
                                 "jpc"},
                      FormatCase{"BoxOfAnotherLength", QByteArray("\x00\x00\x00\x0D\x6A\x50", 6),
                                 J2KHandler::kCodeStream, "jpc"},
                      FormatCase{"Empty", QByteArray(), J2KHandler::kCodeStream, "jpc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(J2KHandler, NoDevice_NeitherReadsNorWrites) {
  J2KHandler handler;
  EXPECT_EQ(J2KHandler::getType(nullptr), J2KHandler::kNoDevice);
  EXPECT_FALSE(J2KHandler::canRead(nullptr));
  EXPECT_FALSE(handler.canRead());
  QImage image(4, 4, QImage::Format_RGB32);
  // A known colour shows that read returns before it touches the caller's image.
  image.fill(Qt::red);
  EXPECT_FALSE(handler.read(&image));
  EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
  // The image is valid here, so the missing device alone causes the refusal.
  EXPECT_FALSE(handler.write(image));
}

TEST(J2KHandler, Name_IsJ2k) { EXPECT_EQ(J2KHandler().name(), QByteArray("j2k")); }

TEST(J2KHandler, Option_QualityOnly) {
  J2KHandler handler;
  EXPECT_TRUE(handler.supportsOption(QImageIOHandler::Quality));
  const QVariant quality = handler.option(QImageIOHandler::Quality);
  EXPECT_EQ(quality.typeId(), QMetaType::Int);
  EXPECT_EQ(quality.toInt(), 75);
  for (auto option : {QImageIOHandler::Size, QImageIOHandler::Gamma, QImageIOHandler::CompressionRatio,
                      QImageIOHandler::ImageFormat, QImageIOHandler::Name}) {
    EXPECT_FALSE(handler.supportsOption(option)) << option;
    // An invalid QVariant is the answer for an unsupported option, which keeps option and
    // supportsOption in agreement.
    EXPECT_FALSE(handler.option(option).isValid()) << option;
  }
}

// A seek and its outcome. The result is the new absolute position or -1; positionAfter is held
// separately because a refused seek must leave the device where it was.
struct SeekCase {
  const char* name;
  qint64 offset;
  int origin;
  qint64 result;
  qint64 positionAfter;
};

class DeviceSeek : public ::testing::TestWithParam<SeekCase> {};

// A 100-byte read-only buffer at position 40.
TEST_P(DeviceSeek, DeviceSeek_NewPositionOrMinusOne) {
  const SeekCase& c = GetParam();
  QBuffer buffer;
  buffer.setData(QByteArray(100, 'x'));
  ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
  ASSERT_TRUE(buffer.seek(40));
  EXPECT_EQ(tl::j2k::DeviceSeek(&buffer, c.offset, c.origin), c.result);
  EXPECT_EQ(buffer.pos(), c.positionAfter);
  EXPECT_TRUE(buffer.isOpen());
}

// With position 40 and size 100, the negative cases miss by one: -41 from the current position and
// -101 from the end both land on -1, while -40 reaches exactly 0. The other origin uses offset 0,
// so its refusal cannot come from the offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSeek,
    ::testing::Values(SeekCase{"FromStart", 10, tl::j2k::kSeekFromStart, 10, 10},
                      SeekCase{"FromCurrentByZeroStays", 0, tl::j2k::kSeekFromCurrent, 40, 40},
                      SeekCase{"FromCurrentForward", 15, tl::j2k::kSeekFromCurrent, 55, 55},
                      SeekCase{"FromCurrentBack", -40, tl::j2k::kSeekFromCurrent, 0, 0},
                      SeekCase{"FromEndByZeroIsTheSize", 0, tl::j2k::kSeekFromEnd, 100, 100},
                      SeekCase{"FromEndBack", -30, tl::j2k::kSeekFromEnd, 70, 70},
                      SeekCase{"NegativeFromStart", -1, tl::j2k::kSeekFromStart, -1, 40},
                      SeekCase{"NegativeFromCurrent", -41, tl::j2k::kSeekFromCurrent, -1, 40},
                      SeekCase{"NegativeFromEnd", -101, tl::j2k::kSeekFromEnd, -1, 40},
                      SeekCase{"OtherOrigin", 0, 3, -1, 40},
                      // A read-only buffer cannot grow: the device refuses.
                      SeekCase{"PastTheEndRefused", 120, tl::j2k::kSeekFromStart, -1, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// Four quadrants of distinct colours, so that a swapped channel or a
// mirrored row shows.
QImage Quadrants(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  const QRgb colours[4] = {qRgb(220, 30, 40), qRgb(20, 200, 60), qRgb(30, 50, 210), qRgb(240, 230, 20)};
  // The row half counts two and the column half one. At 64x48, pixel (40, 10) gets index 1 and
  // (10, 30) index 2. In a 1x1 image both halves start at 0, so its single pixel gets index 3.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, colours[(y >= height / 2) * 2 + (x >= width / 2)]);
  return image;
}

// Compares channel by channel with an inclusive tolerance: at 12, 220 matches 208 but not 207.
// Alpha is ignored, since the handler does not write it.
bool Near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

class WriteRead : public ::testing::TestWithParam<QSize> {};

TEST_P(WriteRead, Write_Jp2ThatReadsBackAtTheSameSize) {
  const QSize size = GetParam();
  const QImage source = Quadrants(size.width(), size.height());
  QBuffer buffer;
  ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
  J2KHandler writer;
  writer.setDevice(&buffer);
  writer.setFormat("jpc");  // JP2 whatever the format
  ASSERT_TRUE(writer.write(source));
  EXPECT_TRUE(buffer.isOpen());
  EXPECT_TRUE(buffer.data().startsWith(kJp2Signature));
  // Cut to about 0.75 of the raw 8-bit RGB size (headers aside).
  if (size.width() * size.height() >= 64 * 64) {
    // For 300x400 the bound is 120000 * 9 / 4 + 512 = 270512 bytes. The 64x48 case has only 3072
    // pixels and skips this check.
    EXPECT_LE(buffer.size(), size.width() * size.height() * 3 * 3 / 4 + 512);
  }

  const QImage read = ReadJ2K(buffer.data());
  ASSERT_FALSE(read.isNull());
  EXPECT_EQ(read.size(), size);
  EXPECT_EQ(read.format(), QImage::Format_RGB32);
  // Tiny images keep little beside the headers at this rate.
  if (size.width() < 32 || size.height() < 32) return;
  // Samples the centre of each quadrant, away from the edges where lossy coding mixes neighbouring
  // colours. At 64x48 these are (16, 12), (48, 12), (16, 36) and (48, 36).
  for (const QPoint at : {QPoint(size.width() / 4, size.height() / 4), QPoint(size.width() * 3 / 4, size.height() / 4),
                          QPoint(size.width() / 4, size.height() * 3 / 4),
                          QPoint(size.width() * 3 / 4, size.height() * 3 / 4)}) {
    EXPECT_TRUE(Near(read.pixel(at), source.pixel(at), 12))
        << at.x() << "," << at.y() << " " << std::hex << read.pixel(at) << " " << source.pixel(at);
  }
}

// The small sizes exercise the writer's reduction of resolution levels. A shorter side of 1 goes
// down to one level; a side of 3 stops at two, as 3 >> 1 is 1 but 3 >> 2 is 0.
INSTANTIATE_TEST_SUITE_P(Sizes, WriteRead,
                         ::testing::Values(QSize(1, 1), QSize(7, 3), QSize(64, 48), QSize(300, 400), QSize(600, 800)),
                         [](const auto& info) {
                           // GoogleTest names allow no punctuation such as a comma, hence the
                           // plain x between the numbers.
                           return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

TEST(J2KHandler, Write_PremultipliedAndAlphaAsPixelAnswers) {
  QImage source(64, 64, QImage::Format_ARGB32_Premultiplied);
  source.fill(QColor(200, 100, 50, 128));
  QBuffer buffer;
  ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
  J2KHandler writer;
  writer.setDevice(&buffer);
  ASSERT_TRUE(writer.write(source));
  const QImage read = ReadJ2K(buffer.data());
  ASSERT_FALSE(read.isNull());
  // QImage::pixel undoes the premultiplication, so this is close to (200, 100, 50), not the
  // roughly halved values in memory. It is asked of the source because that round trip can shift a
  // channel slightly.
  const QRgb want = source.pixel(32, 32);
  EXPECT_TRUE(Near(read.pixel(32, 32), want, 4)) << std::hex << read.pixel(32, 32) << " " << want;
}

TEST(J2KHandler, Write_NullImageRefused) {
  QBuffer buffer;
  ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
  J2KHandler writer;
  writer.setDevice(&buffer);
  // The buffer is open for writing, so only the null image can cause the refusal.
  EXPECT_FALSE(writer.write(QImage()));
}

TEST(J2KHandler, Write_DeviceRefusingWritesFails) {
  QBuffer buffer;
  ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
  J2KHandler writer;
  writer.setDevice(&buffer);
  // Device and image both pass write's opening checks, so the failure has to come back through the
  // library's stream.
  EXPECT_FALSE(writer.write(Quadrants(32, 32)));
  EXPECT_EQ(buffer.size(), 0);
}

TEST(J2KHandler, Read_ConsumesFromADeviceThatStaysOpen) {
  QBuffer buffer;
  ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
  J2KHandler writer;
  writer.setDevice(&buffer);
  ASSERT_TRUE(writer.write(Quadrants(32, 32)));
  // getType peeks at the current position, which writing has moved, so the buffer must be rewound
  // before the read.
  ASSERT_TRUE(buffer.seek(0));
  J2KHandler reader;
  reader.setDevice(&buffer);
  QImage image;
  ASSERT_TRUE(reader.read(&image));
  // A second handler is used so that this format can only have been set by read, through canRead.
  EXPECT_EQ(reader.format(), QByteArray("jp2"));
  EXPECT_TRUE(buffer.isOpen());
}

// One query to the plug-in. With device false, a null pointer is passed in place of the buffer.
struct CapabilityCase {
  const char* name;
  const char* format;
  QIODevice::OpenMode mode;  // NotOpen: no device opened
  bool device;
  QImageIOPlugin::Capabilities expected;
};

class PluginCapabilities : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(PluginCapabilities, Capabilities_ByFormatOrDevice) {
  const CapabilityCase& c = GetParam();
  QBuffer buffer;
  buffer.setData(kJp2Signature);
  if (c.mode != QIODevice::NotOpen) {
    ASSERT_TRUE(buffer.open(c.mode));
  }
  J2KPlugin plugin;
  EXPECT_EQ(plugin.capabilities(c.device ? &buffer : nullptr, c.format), c.expected);
}

using Cap = QImageIOPlugin;
// A named format decides alone: png gets nothing even on a readable and writable device holding a
// JP2 signature. Only an empty format falls back to the device, whose open mode then decides
// between reading and writing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginCapabilities,
    ::testing::Values(
        CapabilityCase{"Jp2", "jp2", QIODevice::NotOpen, false, Cap::CanRead | Cap::CanWrite},
        CapabilityCase{"Jpc", "jpc", QIODevice::NotOpen, false, Cap::CanRead | Cap::CanWrite},
        CapabilityCase{"OtherFormat", "png", QIODevice::ReadWrite, true, {}},
        CapabilityCase{"EmptyFormatNoDevice", "", QIODevice::NotOpen, false, {}},
        CapabilityCase{"EmptyFormatClosedDevice", "", QIODevice::NotOpen, true, {}},
        CapabilityCase{"EmptyFormatReadable", "", QIODevice::ReadOnly, true, Cap::CanRead},
        CapabilityCase{"EmptyFormatWritable", "", QIODevice::WriteOnly, true, Cap::CanWrite},
        CapabilityCase{"EmptyFormatBoth", "", QIODevice::ReadWrite, true, Cap::CanRead | Cap::CanWrite}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(J2KPlugin, KeysAndCreate_AHandlerOnTheDevice) {
  J2KPlugin plugin;
  EXPECT_EQ(plugin.keys(), QStringList({"jp2", "jpc"}));
  QBuffer buffer;
  // The caller owns the handler that create returns. The buffer is declared first so that it
  // outlives the handler pointing to it.
  std::unique_ptr<QImageIOHandler> handler(plugin.create(&buffer, "jpc"));
  ASSERT_NE(dynamic_cast<J2KHandler*>(handler.get()), nullptr);
  EXPECT_EQ(handler->device(), &buffer);
  EXPECT_EQ(handler->format(), QByteArray("jpc"));
}

}  // namespace
