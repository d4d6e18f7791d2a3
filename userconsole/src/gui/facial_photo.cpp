/*
 * Turns photo bytes into a QImage with one of two decoders, chosen by the image data type alone.
 */
#include "facial_photo.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "j2k_handler.h"

QImage TLDecodeFacialPhoto(const TLByteArray& bytes, unsigned imageDataType) {
  if (bytes.isEmpty()) return {};
  // Wraps the bytes without copying them, so they must stay alive and unchanged until the decoder
  // has finished, which it has on return.
  const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.GetValue()),
                                                  static_cast<qsizetype>(bytes.GetLen()));
  // Qt's limit is process-wide; both decoders allocate through it.
  QImageReader::setAllocationLimit(kPhotoAllocationLimitMiB);
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  if (imageDataType == kImageDataTypeJpeg2000) {
    J2KHandler handler;
    handler.setDevice(&buffer);
    QImage image;
    return handler.read(&image) ? image : QImage();
  }
  QImageReader reader(&buffer, "jpeg");
  // Without these two calls QImageReader would treat "jpeg" as a hint and go on to try other
  // formats.
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  return reader.read();
}
