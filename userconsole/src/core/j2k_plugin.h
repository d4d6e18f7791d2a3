// The JPEG 2000 handler offered to Qt's image plug-in mechanism under the
// formats "jp2" and "jpc". The console does not register it; it makes its
// J2KHandler directly.
#pragma once

#include <QImageIOPlugin>
#include <QStringList>

class J2KPlugin : public QImageIOPlugin {
  Q_OBJECT

 public:
  using QImageIOPlugin::QImageIOPlugin;

  QStringList keys() const;
  // "jp2" or "jpc": read and write. An empty format on an open device: read
  // when it is readable, write when it is writable. Otherwise nothing.
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  // A J2KHandler on device with format; the caller owns it.
  QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};
