/*
 * Connects OpenJPEG's stream callbacks to a QIODevice. MakeDeviceStream registers Read or Write,
 * plus Skip and Seek, and passes the device as user data, which each callback casts back. Skip and
 * Seek both move through DeviceSeek and so share its checks. The device pointer is borrowed and
 * must outlive the stream.
 */
#include "j2k_stream.h"

#include <QIODevice>

namespace tl::j2k {
namespace {

// Bytes the stream buffers between the library and the device.
constexpr OPJ_SIZE_T kStreamBuffer = 8192;

constexpr OPJ_SIZE_T kEndOfStream = static_cast<OPJ_SIZE_T>(-1);

QIODevice* DeviceOf(void* user) { return static_cast<QIODevice*>(user); }

// A read error (-1) and the end of the data (0) both become kEndOfStream, so the library cannot
// tell them apart.
OPJ_SIZE_T Read(void* buffer, OPJ_SIZE_T count, void* user) {
  const qint64 got = DeviceOf(user)->read(static_cast<char*>(buffer), static_cast<qint64>(count));
  // The library takes 0 as "try again" and would read for ever at the end.
  return got > 0 ? static_cast<OPJ_SIZE_T>(got) : kEndOfStream;
}

OPJ_SIZE_T Write(void* buffer, OPJ_SIZE_T count, void* user) {
  const qint64 put = DeviceOf(user)->write(static_cast<const char*>(buffer), static_cast<qint64>(count));
  return put >= 0 ? static_cast<OPJ_SIZE_T>(put) : kEndOfStream;
}

// The library expects the distance skipped, not the new position, so DeviceSeek's result serves
// only as the failure test.
OPJ_OFF_T Skip(OPJ_OFF_T count, void* user) {
  return DeviceSeek(DeviceOf(user), count, kSeekFromCurrent) < 0 ? -1 : count;
}

OPJ_BOOL Seek(OPJ_OFF_T position, void* user) {
  return DeviceSeek(DeviceOf(user), position, kSeekFromStart) < 0 ? OPJ_FALSE : OPJ_TRUE;
}

}  // namespace

qint64 DeviceSeek(QIODevice* device, qint64 offset, int origin) {
  qint64 position = 0;
  switch (origin) {
    case kSeekFromStart:
      position = offset;
      break;
    case kSeekFromCurrent:
      position = device->pos() + offset;
      break;
    case kSeekFromEnd:
      position = device->size() + offset;
      break;
    default:
      return -1;
  }
  // On a 100-byte device, offset -10 from the end gives 90; offset -101 gives -1 and stops here,
  // before the device is moved.
  if (position < 0) return -1;
  return device->seek(position) ? position : -1;
}

opj_stream_t* MakeDeviceStream(QIODevice* device, bool input) {
  opj_stream_t* stream = opj_stream_create(kStreamBuffer, input ? OPJ_TRUE : OPJ_FALSE);
  if (stream == nullptr) return nullptr;
  opj_stream_set_user_data(stream, device, nullptr);
  if (input) {
    opj_stream_set_read_function(stream, Read);
    // The decoder bounds its skips and marker lengths by what is left.
    const qint64 left = device->isSequential() ? device->bytesAvailable() : device->size() - device->pos();
    // A position past the end makes left negative, which would turn into an enormous unsigned
    // length, so it becomes 0.
    opj_stream_set_user_data_length(stream, static_cast<OPJ_UINT64>(left > 0 ? left : 0));
  } else {
    opj_stream_set_write_function(stream, Write);
  }
  opj_stream_set_skip_function(stream, Skip);
  opj_stream_set_seek_function(stream, Seek);
  return stream;
}

}  // namespace tl::j2k
