// Fuzzes the JPEG 2000 image handler as the photo view uses it: any bytes on
// a read-only QBuffer, within the view's allocation limit.
#include <cstddef>
#include <cstdint>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "j2k_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The photo view's limit, in MiB.
  static const bool limited = [] {
    QImageReader::setAllocationLimit(64);
    return true;
  }();
  (void)limited;
  QBuffer buffer;
  buffer.setData(QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  buffer.open(QIODevice::ReadOnly);
  J2KHandler handler;
  handler.setDevice(&buffer);
  QImage image;
  // A read that succeeds gives an RGB image.
  if (handler.read(&image) && (image.isNull() || image.format() != QImage::Format_RGB32)) __builtin_trap();
  return 0;
}
