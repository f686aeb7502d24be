/*
 * Checks how the embedded front end is served from brotli-compressed bytes, and the build
 * configuration that goes with it. The fixture compresses a page and a script, adds a broken
 * stream and puts all three in one table; the tests then ask for paths and look at status, type,
 * headers and decompressed body. The security policy passed to each request is the one the
 * configuration test spells out in full.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "app/assets.hpp"
#include "app/build_configuration.hpp"

namespace {

std::vector<unsigned char> brotli(const std::string& text) {
  // size is the buffer's capacity going into the encoder and the compressed length coming out, so
  // the buffer must be cut to it afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

class EmbeddedFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = brotli("<!doctype html><title>Quillomer</title>");
    // A long run of one letter compresses to very little, so decompression has to produce far more
    // bytes than it is given.
    script_ = brotli(std::string(200000, 'x') + "console.log('中文')");
    corrupt_ = {0x1b, 0x3f, 0x00, 0xff};  // a stream cut short
    table_ = app::AssetTable({
        {"/assets/index-1a2b.js", script_},
        {"/index.html", page_},
        {"/assets/broken.css", corrupt_},
    });
  }
  // Members are destroyed in reverse order, so these bytes outlive table_ even if it only refers
  // to them.
  std::vector<unsigned char> page_, script_, corrupt_;
  app::AssetTable table_;
  const std::string csp_ = app::content_security_policy();
};

TEST_F(EmbeddedFrontEnd, ServesThePageWithItsPolicyAndFilesWithoutIt) {
  // An empty path and "/" both lead to the index page, and the query and fragment are dropped
  // before the lookup.
  for (const char* path : {"/", "", "/index.html", "/index.html?x=1#top"}) {
    app::SchemeAnswer a = app::serve_app_file(table_, path, csp_);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "<!doctype html><title>Quillomer</title>") << path;
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(a.headers[0].second, csp_);
  }
  app::SchemeAnswer js = app::serve_app_file(table_, "/assets/index-1a2b.js", csp_);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
  // Sizes are in bytes: each Chinese character takes three in UTF-8, so the tail is 21 bytes and
  // the body 200021.
  EXPECT_EQ(js.body.size(), 200000u + std::string("console.log('中文')").size());
  EXPECT_TRUE(js.headers.empty());
}

// Lookup is case-sensitive, so "/INDEX.HTML" is missing. A file that is in the table but cannot be
// decompressed gives 500, not 404, and empty input counts as a broken stream instead of an empty
// file.
TEST_F(EmbeddedFrontEnd, MissingAndCorruptFilesAreErrorsNotEmptyAnswers) {
  EXPECT_EQ(app::serve_app_file(table_, "/assets/nope.js", csp_).status, 404);
  EXPECT_EQ(app::serve_app_file(table_, "/INDEX.HTML", csp_).status, 404);
  EXPECT_EQ(app::serve_app_file(table_, "/assets/broken.css", csp_).status, 500);
  EXPECT_FALSE(app::brotli_decompress(corrupt_));
  EXPECT_FALSE(app::brotli_decompress({}));
}

// Only a dot in the last path component starts an extension, so "/a.dir/noextension" gets the
// general binary type, as do unknown extensions such as "zip".
TEST(ContentTypes, ByExtensionWhateverTheCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.JS", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
      {"/assets/noto-sans-sc-0.woff2", "font/woff2"},
      {"/favicon.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/a/photo.JPEG", "image/jpeg"},
      {"/a/clip.mp4", "video/mp4"},
      {"/a/shiki.wasm", "application/wasm"},
      {"/a/noextension", "application/octet-stream"},
      {"/a.dir/noextension", "application/octet-stream"},
      {"/a/archive.zip", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(app::content_type_for(path), type) << path;
}

TEST(BuildConfiguration, IdentityWindowAndPolicy) {
  auto c = app::assemble_build_configuration();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Quillomer");
  EXPECT_EQ(c->version, "0.1.3");
  EXPECT_EQ(c->identifier, "com.quillomer.desktop");
  EXPECT_EQ(c->main_window.label, "main");
  EXPECT_EQ(c->main_window.width, 1280);
  EXPECT_EQ(c->main_window.height, 820);
  EXPECT_FALSE(c->main_window.decorated);
  EXPECT_TRUE(c->main_window.resizable);
  EXPECT_EQ(c->main_window.background.r, 0xF2);
  EXPECT_EQ(c->main_window.background.g, 0xF2);
  EXPECT_EQ(c->main_window.background.b, 0xF7);
  EXPECT_EQ(c->main_window.background.a, 0xFF);
  // The policy is compared as one string, so directive order counts: they are sorted by name.
  // 'wasm-unsafe-eval' lets WebAssembly compile without also allowing eval in scripts.
  EXPECT_EQ(c->csp,
            "base-uri 'none'; connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; "
            "default-src 'self'; font-src 'self' data:; form-action 'none'; frame-src 'none'; "
            "img-src 'self' asset: http://asset.localhost data: blob: https:; "
            "media-src 'self' asset: http://asset.localhost blob:; object-src 'none'; "
            "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; worker-src 'none'");
}

}  // namespace
