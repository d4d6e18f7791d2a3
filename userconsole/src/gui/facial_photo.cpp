#include "facial_photo.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

QImage TLDecodeFacialPhoto(const TLByteArray& bytes, unsigned imageDataType) {
  if (bytes.isEmpty()) return {};
  const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.GetValue()),
                                                  static_cast<qsizetype>(bytes.GetLen()));
  if (imageDataType == kImageDataTypeJpeg2000) return {};
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  reader.setAllocationLimit(kPhotoAllocationLimitMiB);
  return reader.read();
}
