// Encoding the editor's PNG as WebP, and saving it over a WebP picture.
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/webp.hpp"
#include "files_fixture.hpp"

namespace {
using namespace files_test;

// A picture with colour bands, a transparent left quarter and a half-transparent stripe.
std::vector<std::uint8_t> pixels(int w, int h) {
  // Widening before the multiplication keeps the size from being computed in int. There are four
  // bytes per pixel, in RGBA order.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = y < h / 2 ? 200 : 40;
      // For 96x64, columns 0 to 23 are fully transparent; in the other columns, rows 32 to 39 have
      // alpha 128 and the rest 255.
      p[3] = x < w / 4 ? 0 : (y >= h / 2 && y < h / 2 + 8 ? 128 : 255);
    }
  return px;
}

std::string png_of(const std::vector<std::uint8_t>& px, int w, int h) {
  // libpng's simplified interface expects a zeroed struct with the version set before any call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Called with no buffer, this only reports the size needed; the second call writes the file. A
  // row stride of 0 means the rows are tightly packed.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// A failed decode gives a 0x0 picture with no pixels, so a caller has to check the size before
// indexing `rgba`. The pixels are copied because libwebp's buffer has to go back through WebPFree.
Decoded decode_webp(std::string_view bytes) {
  Decoded d;
  std::uint8_t* data = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &d.width, &d.height);
  if (!data) return {};
  d.rgba.assign(data, data + static_cast<std::size_t>(d.width) * d.height * 4);
  WebPFree(data);
  return d;
}

// The largest difference of one channel between two pictures, where the first is opaque.
int largest_difference(const std::vector<std::uint8_t>& want, const std::vector<std::uint8_t>& got) {
  // `got` is indexed by the length of `want`, so both pictures must have the same size. Colour is
  // compared only where `want` is opaque, since lossy WebP need not keep colour that is not seen;
  // alpha is compared for each pixel.
  int worst = 0;
  for (std::size_t i = 0; i + 3 < want.size(); i += 4) {
    for (int c = 0; c < 3; ++c)
      if (want[i + 3] == 255) worst = std::max(worst, std::abs(int(want[i + c]) - int(got[i + c])));
    worst = std::max(worst, std::abs(int(want[i + 3]) - int(got[i + 3])));
  }
  return worst;
}

class WebpSave : public FilesTest {};

// The editor's way to save over a WebP: its PNG encoded here, then written over the original.
TEST_F(WebpSave, AnEditedWebpSavedOverTheOriginalIsAWebpOfTheEdit) {
  const int w = 96, h = 64;
  std::uint8_t* first = nullptr;
  const auto original = pixels(w, h);
  // The stride is in bytes: 96 pixels of 4 bytes make 384. A return of 0 means that encoding
  // failed; otherwise the buffer belongs to the caller.
  const std::size_t first_size = WebPEncodeRGBA(original.data(), w, h, w * 4, 80, &first);
  ASSERT_GT(first_size, 0u);
  const fs::path path = root() / "pics" / "海报.webp";
  spit(path, std::string(reinterpret_cast<char*>(first), first_size));
  WebPFree(first);

  // The annotation: a dark box drawn over the middle.
  auto edited = original;
  // The box reaches into the half-transparent stripe (rows 32 to 39), which is why alpha is set to
  // 255 along with the colour.
  for (int y = 20; y < 40; ++y)
    for (int x = 40; x < 70; ++x) {
      std::uint8_t* p = &edited[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;
    }
  auto encoded = call("encode_webp", {{"pngBase64", common::base64_encode(png_of(edited, w, h))}, {"quality", 92}});
  ASSERT_TRUE(encoded) << encoded.error();
  ASSERT_TRUE(encoded->is_string());
  // The answer of `encode_webp` is already Base64 and goes on as it is, so the two commands have
  // to agree on the encoding.
  auto saved = call("image_overwrite", {{"path", path.string()}, {"contentsBase64", encoded->as_string()}});
  ASSERT_TRUE(saved) << saved.error();

  const std::string bytes = slurp(path);
  // Must hold before the substr calls below, which throw when the start lies past the end.
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WEBP");
  const Decoded back = decode_webp(bytes);
  ASSERT_EQ(back.width, w);
  ASSERT_EQ(back.height, h);
  // Lossy, but close: the box is there and the transparent parts stay transparent.
  EXPECT_LE(largest_difference(edited, back.rgba), 48);
  // Pixel (55, 30) is inside the box, where the sum should be near 10 + 20 + 30 = 60 and may reach
  // 144. Without the edit it would be about 146 + 119 + 200 = 465, so the check cannot pass on the
  // original picture.
  const std::uint8_t* box = &back.rgba[(static_cast<std::size_t>(30) * w + 55) * 4];
  EXPECT_LE(box[0] + box[1] + box[2], 3 * 48);
  // Pixel (5, 10) lies in the transparent quarter, and its alpha has to be exactly 0.
  EXPECT_EQ(back.rgba[(static_cast<std::size_t>(10) * w + 5) * 4 + 3], 0);
}

TEST_F(WebpSave, RefusesWhatItCannotEncode) {
  const std::string png = png_of(pixels(4, 4), 4, 4);
  // The cut PNG loses its 12-byte IEND chunk and the 8 bytes before it. The quality cases sit just
  // outside the accepted range of 1 to 100.
  struct Case {
    const char* name;
    boost::json::object args;
    std::string error;
  } cases[] = {
      {"not Base64", {{"pngBase64", "%%%"}, {"quality", 92}}, "图片数据不是合法的 base64"},
      {"not a PNG", {{"pngBase64", common::base64_encode("GIF89a....")}, {"quality", 92}}, "导出的图片读不出来，没有保存"},
      {"a cut PNG", {{"pngBase64", common::base64_encode(png.substr(0, png.size() - 20))}, {"quality", 92}},
       "导出的图片读不出来，没有保存"},
      {"quality 0", {{"pngBase64", common::base64_encode(png)}, {"quality", 0}},
       "invalid args `quality` for command `encode_webp`: expected 1 to 100"},
      {"quality 101", {{"pngBase64", common::base64_encode(png)}, {"quality", 101}},
       "invalid args `quality` for command `encode_webp`: expected 1 to 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("encode_webp", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Wider than WebP allows: refused before any pixel is read.
  std::string wide = png;
  const std::uint32_t width = WEBP_MAX_DIMENSION + 1;
  // The width starts at byte 16, after the 8-byte signature and the length and type of IHDR. 16384
  // is written as 00 00 40 00.
  for (int i = 0; i < 4; ++i) wide[16 + i] = static_cast<char>(width >> (24 - 8 * i));
  // The checksum covers the 4 type bytes and 13 data bytes from offset 12, and is stored right
  // after them at 29. It has to match the new width, or the header would count as damaged and the
  // size limit would not be what is tested.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(wide.data() + 12), 17));
  for (int i = 0; i < 4; ++i) wide[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  auto r = files::png_to_webp(wide, 92);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "图片太大，WebP 最大 16383×16383 像素，没有保存");
}

}  // namespace
