#include "j2k_handler.h"

#include <QImage>
#include <QIODevice>
#include <QSize>

#include <algorithm>
#include <memory>
#include <utility>

#include <openjpeg.h>

#include "j2k_colour.h"
#include "j2k_stream.h"

namespace {

struct CodecFree {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamFree {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageFree {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
using Codec = std::unique_ptr<opj_codec_t, CodecFree>;
using Stream = std::unique_ptr<opj_stream_t, StreamFree>;
using Image = std::unique_ptr<opj_image_t, ImageFree>;

// The library's messages are not shown: a photo that does not decode is
// simply not shown.
void Quiet(const char*, void*) {}

Codec MakeCodec(opj_codec_t* codec) {
  if (codec != nullptr) {
    opj_set_info_handler(codec, Quiet, nullptr);
    opj_set_warning_handler(codec, Quiet, nullptr);
    opj_set_error_handler(codec, Quiet, nullptr);
  }
  return Codec(codec);
}

quint64 CeilDiv(quint64 a, quint64 b) { return (a + b - 1) / b; }

// The header's image against the handler's bounds, before any sample is
// decoded.
bool WithinLimits(const opj_image_t& image) {
  if (image.x1 <= image.x0 || image.y1 <= image.y0 || image.numcomps == 0 || image.comps == nullptr) return false;
  const quint64 pixels = quint64{image.x1 - image.x0} * (image.y1 - image.y0);
  if (pixels > J2KHandler::kMaxPixels) return false;
  quint64 samples = 0;
  for (OPJ_UINT32 i = 0; i < image.numcomps; ++i) {
    const opj_image_comp_t& comp = image.comps[i];
    if (comp.dx == 0 || comp.dy == 0) return false;
    samples += (CeilDiv(image.x1, comp.dx) - CeilDiv(image.x0, comp.dx)) *
               (CeilDiv(image.y1, comp.dy) - CeilDiv(image.y0, comp.dy));
    if (samples > J2KHandler::kMaxSamples) return false;
  }
  return true;
}

// The encoder's compression ratio for a quality. The quality / 100 is the
// part of the raw size to keep (a negative quality keeps 0.1); OpenJPEG
// takes the raw size divided by the output size.
float EncoderRatio(int quality) {
  const float rate = quality < 0 ? 0.1f : static_cast<float>(quality) / 100.0f;
  return 1.0f / rate;
}

}  // namespace

J2KHandler::J2KHandler() = default;
J2KHandler::~J2KHandler() = default;

int J2KHandler::getType(QIODevice* device) {
  if (device == nullptr) return kNoDevice;
  static constexpr char kSignatureStart[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50};
  return device->peek(sizeof kSignatureStart) == QByteArray::fromRawData(kSignatureStart, sizeof kSignatureStart)
             ? kJp2File
             : kCodeStream;
}

bool J2KHandler::canRead() const {
  const int type = getType(device());
  if (type == kNoDevice) return false;
  setFormat(type == kJp2File ? QByteArrayLiteral("jp2") : QByteArrayLiteral("jpc"));
  return true;
}

bool J2KHandler::read(QImage* image) {
  if (!canRead()) return false;
  Codec codec = MakeCodec(opj_create_decompress(getType(device()) == kJp2File ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return false;
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters)) return false;
  Stream stream(tl::j2k::MakeDeviceStream(device(), true));
  if (!stream) return false;
  opj_image_t* header = nullptr;
  const bool headerRead = opj_read_header(stream.get(), codec.get(), &header) != OPJ_FALSE;
  Image decoded(header);
  if (!headerRead || !decoded || !WithinLimits(*decoded)) return false;
  // The image memory comes first: it checks QImageReader's allocation limit
  // before the library allocates the components.
  QImage result;
  const QSize size(static_cast<int>(decoded->x1 - decoded->x0), static_cast<int>(decoded->y1 - decoded->y0));
  if (!allocateImage(size, QImage::Format_RGB32, &result)) return false;
  if (!opj_decode(codec.get(), stream.get(), decoded.get()) || !opj_end_decompress(codec.get(), stream.get()))
    return false;
  if (!tl::j2k::ComponentsToRgb(*decoded, &result)) return false;
  *image = std::move(result);
  return true;
}

bool J2KHandler::write(const QImage& image) {
  if (device() == nullptr || image.isNull()) return false;
  const auto width = static_cast<OPJ_UINT32>(image.width());
  const auto height = static_cast<OPJ_UINT32>(image.height());
  opj_image_cmptparm_t parts[3] = {};
  for (opj_image_cmptparm_t& part : parts) {
    part.dx = part.dy = 1;
    part.w = width;
    part.h = height;
    part.prec = 8;
    part.sgnd = 0;
  }
  Image encoded(opj_image_create(3, parts, OPJ_CLRSPC_SRGB));
  if (!encoded) return false;
  encoded->x0 = encoded->y0 = 0;
  encoded->x1 = width;
  encoded->y1 = height;
  // Colours as QImage::pixel answers them (alpha is not written).
  size_t at = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x, ++at) {
      const QRgb pixel = image.pixel(x, y);
      encoded->comps[0].data[at] = qRed(pixel);
      encoded->comps[1].data[at] = qGreen(pixel);
      encoded->comps[2].data[at] = qBlue(pixel);
    }
  }

  // One quality layer cut to the rate, the reversible wavelet and colour
  // transform (the rate alone makes it lossy); fewer resolution levels for
  // small images, as each level halves the smaller side.
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = EncoderRatio(quality_);
  parameters.cp_disto_alloc = 1;
  parameters.tcp_mct = 1;
  const OPJ_UINT32 shorter = std::min(width, height);
  while (parameters.numresolution > 1 && (shorter >> (parameters.numresolution - 1)) == 0)
    --parameters.numresolution;

  Codec codec = MakeCodec(opj_create_compress(OPJ_CODEC_JP2));
  if (!codec || !opj_setup_encoder(codec.get(), &parameters, encoded.get())) return false;
  Stream stream(tl::j2k::MakeDeviceStream(device(), false));
  if (!stream) return false;
  return opj_start_compress(codec.get(), encoded.get(), stream.get()) && opj_encode(codec.get(), stream.get()) &&
         opj_end_compress(codec.get(), stream.get());
}

QVariant J2KHandler::option(ImageOption option) const {
  if (option == Quality) return quality_;
  return {};
}

bool J2KHandler::supportsOption(ImageOption option) const { return option == Quality; }
