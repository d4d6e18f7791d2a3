// The console's JPEG 2000 image handler over OpenJPEG. It reads a JP2 file
// or a raw code stream from its device as 32-bit RGB and writes JP2 files;
// the library reads and writes through the device (j2k_stream.h), never a
// file. The personal information view uses it directly on a QBuffer:
//
//   QBuffer buffer(&bytes);
//   buffer.open(QIODevice::ReadOnly);
//   J2KHandler handler;
//   handler.setDevice(&buffer);
//   QImage image;
//   if (handler.read(&image)) show(image);
#pragma once

#include <QByteArray>
#include <QImageIOHandler>
#include <QVariant>

class QIODevice;

class J2KHandler : public QImageIOHandler {
 public:
  // getType's answers.
  static constexpr int kNoDevice = 0;
  static constexpr int kJp2File = 1;
  static constexpr int kCodeStream = 2;
  // Images of more pixels are refused before anything is decoded: a 32-bit
  // image of this size fills QImageReader's default allocation limit
  // (256 MiB). The components of one image may hold at most four samples a
  // pixel of that size between them.
  static constexpr quint64 kMaxPixels = quint64{256} * 1024 * 1024 / 4;
  static constexpr quint64 kMaxSamples = 4 * kMaxPixels;

  J2KHandler();
  ~J2KHandler() override;
  J2KHandler(const J2KHandler&) = delete;
  J2KHandler& operator=(const J2KHandler&) = delete;

  QByteArray name() const { return QByteArrayLiteral("j2k"); }

  // kNoDevice without a device; kJp2File when the first six bytes (peeked,
  // not consumed) are 00 00 00 0C 6A 50, the start of the JP2 signature box;
  // kCodeStream otherwise, also when fewer bytes are there.
  static int getType(QIODevice* device);
  static bool canRead(QIODevice* device) { return getType(device) != kNoDevice; }
  // Sets the format to "jp2" or "jpc" by the device's type; false without a
  // device.
  bool canRead() const override;

  // Decodes the device's image (JP2 or code stream by getType) into *image,
  // as 32-bit RGB. False, *image unchanged, when there is no device, the
  // data does not decode, the image is larger than kMaxPixels, kMaxSamples
  // or the allocation limit of QImageReader, or its components do not make
  // an RGB image (j2k_colour.h).
  bool read(QImage* image) override;
  // Writes image as a JP2 file (whatever the format) of three 8-bit
  // components, lossy at the handler's quality; false when the image is
  // empty or the library fails.
  bool write(const QImage& image) override;

  // The quality option only: the quality (75) as an int.
  QVariant option(ImageOption option) const override;
  bool supportsOption(ImageOption option) const override;

 private:
  int quality_ = 75;
};
