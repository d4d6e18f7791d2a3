// The OpenJPEG stream of the JPEG 2000 handler: the library reads and writes
// through the Qt device it is given, never through a file. The stream never
// closes the device; its owner keeps it.
#pragma once

#include <QtGlobal>

#include <openjpeg.h>

class QIODevice;

namespace tl::j2k {

// Origins of DeviceSeek.
inline constexpr int kSeekFromStart = 0;
inline constexpr int kSeekFromCurrent = 1;
inline constexpr int kSeekFromEnd = 2;

// The new position: from the start the offset, from the current position the
// device's position plus the offset, from the end the device's size plus the
// offset. -1 for any other origin, a negative position or a device that
// refuses the seek; otherwise the device is now there.
qint64 DeviceSeek(QIODevice* device, qint64 offset, int origin);

// A stream over device for one decode (input) or one encode; null when the
// library cannot make one. Freed with opj_stream_destroy; the device stays
// open. An input stream knows the bytes from the device's position to its
// end.
opj_stream_t* MakeDeviceStream(QIODevice* device, bool input);

}  // namespace tl::j2k
