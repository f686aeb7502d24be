/*
 * Turns PNG bytes into a lossy WebP in memory: libpng unpacks the picture to RGBA pixels and
 * libwebp encodes them. The dimensions are known before the pixel buffer is allocated, so
 * oversized pictures are refused early. Small owner types release the C libraries' memory on every
 * return path.
 */
#include "files/webp.hpp"

#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <new>
#include <memory>
#include <vector>

#include "common/base64.hpp"

namespace files {

namespace {

constexpr std::string_view kNotPng = "导出的图片读不出来，没有保存";
constexpr std::string_view kEncodeFailed = "WebP 编码失败，没有保存";

// libpng wants the structure zeroed and its version set before reading begins. The destructor
// covers returns between the begin and finish calls.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

struct WebpBytes {
  std::uint8_t* data = nullptr;
  ~WebpBytes() { WebPFree(data); }
};

}  // namespace

common::Result<std::string> png_to_webp(std::string_view png, int quality) {
  PngImage in;
  if (!png_image_begin_read_from_memory(&in.image, png.data(), png.size())) return common::fail(std::string(kNotPng));
  const std::uint32_t width = in.image.width, height = in.image.height;
  if (width == 0 || height == 0) return common::fail(std::string(kNotPng));
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
    return common::fail(fmt::format("图片太大，WebP 最大 {0}×{0} 像素，没有保存", WEBP_MAX_DIMENSION));
  // Has to be set between the two read calls; libpng then converts palette, grey or 16-bit
  // pictures to four bytes per pixel.
  in.image.format = PNG_FORMAT_RGBA;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> pixels(stride * height);
  if (!png_image_finish_read(&in.image, nullptr, pixels.data(), static_cast<png_int_32>(stride), nullptr))
    return common::fail(std::string(kNotPng));

  WebpBytes out;
  // Direct callers may pass any number; the command has already refused values outside 1 to 100.
  const float q = static_cast<float>(std::clamp(quality, 1, 100));
  const std::size_t size = WebPEncodeRGBA(pixels.data(), static_cast<int>(width), static_cast<int>(height),
                                          static_cast<int>(stride), q, &out.data);
  if (size == 0 || !out.data) return common::fail(std::string(kEncodeFailed));
  // Copies the bytes before `out` frees the encoder's buffer.
  return std::string(reinterpret_cast<const char*>(out.data), size);
}

void register_webp(bridge::CommandTable& table) {
  table.add_async("encode_webp", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(png_base64, a.str("pngBase64"));
    Q_TRY(quality, a.u64("quality"));
    if (quality < 1 || quality > 100) return std::unexpected(a.error("quality", "expected 1 to 100"));
    // The pixels alone take width × height × 4 bytes, 64,000,000 for 4000 × 4000, so running out
    // of memory is answered as an ordinary error.
    try {
      auto png = common::base64_decode(png_base64);
      if (!png) return std::unexpected(std::string("图片数据不是合法的 base64"));
      Q_TRY(webp, png_to_webp(*png, static_cast<int>(quality)));
      return boost::json::value(common::base64_encode(webp));
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("图片太大，内存不够，没有保存"));
    }
  });
}

}  // namespace files
