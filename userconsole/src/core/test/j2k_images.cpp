/*
 * Makes image files in memory for tests and reads them back. Encode turns the sample functions of
 * a layout into JPEG 2000 bytes by letting OpenJPEG write into a QBuffer, and ReadJ2K passes such
 * bytes to the Qt handler. The other functions build and take apart plain PNM data and find, run
 * and exchange files with external tools. Failures come back as an empty result or false.
 */
#include "j2k_images.h"

#include <unistd.h>

#include <QBuffer>
#include <QFile>

#include <cstdlib>
#include <memory>

#include "j2k_handler.h"
#include "j2k_stream.h"
#include "run_program.h"

namespace tl::j2ktest {

QByteArray Encode(const Layout& layout, OPJ_CODEC_FORMAT format) {
  std::vector<opj_image_cmptparm_t> parts(layout.components.size());
  for (size_t c = 0; c < parts.size(); ++c) {
    const Component& comp = layout.components[c];
    parts[c] = {};
    parts[c].dx = comp.dx;
    parts[c].dy = comp.dy;
    // Origin and size are rounded up to the component's own grid. With x0 = 3, width = 5 and dx =
    // 2, the origin is (3 + 1) / 2 = 2 and w is (3 + 5 + 1) / 2 - 2 = 2: the samples at x = 4 and
    // 6.
    parts[c].x0 = (layout.x0 + comp.dx - 1) / comp.dx;
    parts[c].y0 = (layout.y0 + comp.dy - 1) / comp.dy;
    parts[c].w = (layout.x0 + layout.width + comp.dx - 1) / comp.dx - parts[c].x0;
    parts[c].h = (layout.y0 + layout.height + comp.dy - 1) / comp.dy - parts[c].y0;
    parts[c].prec = comp.prec;
    parts[c].sgnd = comp.sgnd ? 1 : 0;
  }
  std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(
      opj_image_create(static_cast<OPJ_UINT32>(parts.size()), parts.data(), layout.space), opj_image_destroy);
  if (!image) return {};
  // opj_image_create sets up only the components; the image area on the reference grid must be
  // filled in here.
  image->x0 = layout.x0;
  image->y0 = layout.y0;
  image->x1 = layout.x0 + layout.width;
  image->y1 = layout.y0 + layout.height;
  for (size_t c = 0; c < parts.size(); ++c) {
    opj_image_comp_t& comp = image->comps[c];
    comp.alpha = layout.components[c].alpha ? 1 : 0;
    // Component positions are scaled back to the reference grid for the sample function: with
    // comp.x0 = 2 and dx = 2, i = 1 asks for x = 6.
    for (OPJ_UINT32 j = 0; j < comp.h; ++j)
      for (OPJ_UINT32 i = 0; i < comp.w; ++i) comp.data[size_t{j} * comp.w + i] =
            layout.components[c].value((comp.x0 + i) * comp.dx, (comp.y0 + j) * comp.dy);
  }
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  // Three resolutions, so the wavelet transform halves the image twice.
  parameters.numresolution = 3;
  std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(opj_create_compress(format), opj_destroy_codec);
  // Declared before the stream, so it is destroyed after the stream that writes into it.
  QBuffer buffer;
  buffer.open(QIODevice::ReadWrite);
  std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(tl::j2k::MakeDeviceStream(&buffer, false),
                                                                 opj_stream_destroy);
  // OpenJPEG needs these calls in this order. The buffer counts as a file only after
  // opj_end_compress; a failure at any step drops what was written so far.
  if (!codec || !stream || !opj_setup_encoder(codec.get(), &parameters, image.get()) ||
      !opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
      !opj_end_compress(codec.get(), stream.get()))
    return {};
  return buffer.data();
}

QImage ReadJ2K(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  J2KHandler handler;
  handler.setDevice(&buffer);
  QImage image;
  if (!handler.read(&image)) return {};
  return image;
}

QByteArray Pnm(int width, int height, int components, int maxval,
               const std::function<int(int x, int y, int c)>& sample) {
  QByteArray out = QByteArray(components == 3 ? "P6\n" : "P5\n") + QByteArray::number(width) + ' ' +
                   QByteArray::number(height) + '\n' + QByteArray::number(maxval) + '\n';
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) {
        const int v = sample(x, y, c);
        // With maxval 1023 a sample of 700 (0x02BC) becomes the bytes 0x02 and 0xBC.
        if (maxval > 255) out.append(static_cast<char>(v >> 8));
        out.append(static_cast<char>(v & 0xFF));
      }
  return out;
}

bool ParsePpm(const QByteArray& ppm, int* width, int* height, QByteArray* samples) {
  // Lines "P6", "<width> <height>" and "255", with comment lines ("#") between.
  QList<QByteArray> lines;
  qsizetype at = 0;
  // Stops after the third line that is not a comment, so at is then the first sample byte and
  // sample bytes equal to a newline or '#' are not taken for header text.
  while (lines.size() < 3) {
    const qsizetype end = ppm.indexOf('\n', at);
    if (end < 0) return false;
    const QByteArray line = ppm.mid(at, end - at);
    if (!line.startsWith('#')) lines.append(line);
    at = end + 1;
  }
  const QList<QByteArray> size = lines[1].split(' ');
  if (lines[0] != "P6" || size.size() != 2 || lines[2] != "255") return false;
  *width = size[0].toInt();
  *height = size[1].toInt();
  *samples = ppm.mid(at);
  // A 4 by 2 image must leave exactly 24 bytes. The outputs are already written when this answers
  // false.
  return samples->size() == qsizetype{*width} * *height * 3;
}

std::string ToolPath(const char* name) {
  const char* folder = std::getenv("TL_OPJ_TOOLS");
  if (folder == nullptr || *folder == '\0') return {};
  const std::string path = std::string(folder) + "/" + name;
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

bool RunTool(const std::string& path, const std::vector<std::string>& args) {
  return tl::session::ExitedWithZero(tl::session::SpawnAndWait(path, args, 1));
}

bool WriteFile(const std::string& path, const QByteArray& bytes) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened and an empty file give the same answer.
QByteArray ReadFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace tl::j2ktest
