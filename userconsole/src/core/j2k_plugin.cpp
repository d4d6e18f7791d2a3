/*
 * Tells Qt which formats the handler serves and builds a new handler on each create call.
 */
#include "j2k_plugin.h"

#include <QIODevice>

#include "j2k_handler.h"

QStringList J2KPlugin::keys() const { return {QStringLiteral("jp2"), QStringLiteral("jpc")}; }

QImageIOPlugin::Capabilities J2KPlugin::capabilities(QIODevice* device, const QByteArray& format) const {
  if (format == "jp2" || format == "jpc") return CanRead | CanWrite;
  // Without a format the answer rests on the device, which must exist and be open before the
  // checks below use it.
  if (!format.isEmpty() || device == nullptr || !device->isOpen()) return {};
  Capabilities capabilities;
  if (device->isReadable() && J2KHandler::canRead(device)) capabilities |= CanRead;
  if (device->isWritable()) capabilities |= CanWrite;
  return capabilities;
}

QImageIOHandler* J2KPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new J2KHandler;
  handler->setDevice(device);
  handler->setFormat(format);
  return handler;
}
