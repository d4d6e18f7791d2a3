// JPEG 2000 test images made at test time: components laid out by the test
// and encoded losslessly by OpenJPEG, and files made by the OpenJPEG tools
// found at configure time (TL_OPJ_COMPRESS, TL_OPJ_DECOMPRESS in the
// environment).
#pragma once

#include <QByteArray>
#include <QImage>

#include <functional>
#include <string>
#include <vector>

#include <openjpeg.h>

namespace tl::j2ktest {

struct Component {
  OPJ_UINT32 dx = 1;
  OPJ_UINT32 dy = 1;
  OPJ_UINT32 prec = 8;
  bool sgnd = false;
  bool alpha = false;
  // The sample at reference-grid point (x, y), a multiple of (dx, dy).
  std::function<int(OPJ_UINT32 x, OPJ_UINT32 y)> value;
};

struct Layout {
  OPJ_UINT32 x0 = 0;
  OPJ_UINT32 y0 = 0;
  OPJ_UINT32 width = 0;
  OPJ_UINT32 height = 0;
  OPJ_COLOR_SPACE space = OPJ_CLRSPC_SRGB;
  std::vector<Component> components;
};

// Lossless JP2 file or J2K code stream of the layout; empty when OpenJPEG
// refuses it.
QByteArray Encode(const Layout& layout, OPJ_CODEC_FORMAT format);

// Reads bytes with a J2KHandler on a read-only QBuffer; a null image when
// read answers false.
QImage ReadJ2K(const QByteArray& bytes);

// Writes a binary PPM (three components) or PGM (one) of 8 bits, or of 16
// bits big-endian when maxval is above 255; sample(x, y, c).
QByteArray Pnm(int width, int height, int components, int maxval,
               const std::function<int(int x, int y, int c)>& sample);
// Width, height and the 8-bit samples of a binary PPM; false when it is not one.
bool ParsePpm(const QByteArray& ppm, int* width, int* height, QByteArray* samples);

// The path of an OpenJPEG tool ("opj_compress", "opj_decompress"); empty
// when it is absent.
std::string ToolPath(const char* name);
// Runs the tool with args (no shell, its output discarded): whether it
// exited with 0.
bool RunTool(const std::string& path, const std::vector<std::string>& args);

bool WriteFile(const std::string& path, const QByteArray& bytes);
QByteArray ReadFile(const std::string& path);

}  // namespace tl::j2ktest
