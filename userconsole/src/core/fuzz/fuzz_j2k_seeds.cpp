// Writes the seed inputs of the JPEG 2000 handler's fuzz target into the
// folder it is given: JP2 files of 8 x 8 and 1 x 1 pixels written by the
// handler, and the first one's code stream alone.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <cstdio>

#include "j2k_handler.h"

namespace {

QByteArray Jp2(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 32, y * 32, (x + y) * 16));
  QBuffer buffer;
  buffer.open(QIODevice::ReadWrite);
  J2KHandler handler;
  handler.setDevice(&buffer);
  return handler.write(image) ? buffer.data() : QByteArray();
}

// The contents of the JP2 file's code stream box ("jp2c"), the last box the
// handler writes.
QByteArray CodeStream(const QByteArray& jp2) {
  const qsizetype type = jp2.indexOf("jp2c");
  return type < 4 ? QByteArray() : jp2.mid(type + 4);
}

bool Save(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.mkpath(QStringLiteral("."))) return 1;
  const QByteArray rgb = Jp2(8, 8);
  const bool saved = Save(folder.filePath(QStringLiteral("rgb8x8.jp2")), rgb) &&
                     Save(folder.filePath(QStringLiteral("pixel.jp2")), Jp2(1, 1)) &&
                     Save(folder.filePath(QStringLiteral("rgb8x8.j2k")), CodeStream(rgb));
  return saved ? 0 : 1;
}
