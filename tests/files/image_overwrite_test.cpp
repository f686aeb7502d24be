/*
 * These tests replace a picture through `image_overwrite` and look at the answer, the bytes on
 * disk and what else is in the folder. The helpers at the top build PNGs of any wanted size and
 * check their chunk checksums, so that a torn or mixed file can be told from a whole one. The
 * fixture puts pictures into `pics` and sends the command with Base64 contents, while the
 * concurrency test calls the function directly from several threads. Counting the entries of
 * `pics` shows whether a temporary file stayed behind.
 */
#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <sys/stat.h>
#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "files/image_overwrite.hpp"
#include "files_fixture.hpp"

namespace {
using namespace files_test;
namespace json = boost::json;

// Table-driven CRC-32 with the reflected polynomial, as PNG chunks need it. The table is built
// once, on the first call. The usual check input "123456789" gives 0xCBF43926.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, the order PNG uses: 13 becomes 00 00 00 0D.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts `data` alone, while the checksum covers type and data. An empty IEND is
// therefore 12 bytes: a zero length, the type and the checksum.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A real, decodable 1x1 PNG whose text chunk carries `note` (to make pictures of any size).
std::string png(std::string_view note) {
  // The explicit length keeps the zero bytes, at which a plain literal would end. The fields are
  // width 1, height 1, 8 bits per channel and colour type 6 (RGBA).
  const std::string ihdr("\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 13);
  // zlib stream of one filtered RGBA pixel.
  const std::string idat("\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff", 13);
  // Everything around the note takes 90 bytes (8 + 25 + 20 + 25 + 12), so a note of 300000
  // characters gives a file of 300090.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("tEXt", std::string("Comment\0", 8) + std::string(note)) +
         chunk("IDAT", idat) + chunk("IEND", "");
}

// Whether `bytes` is a PNG whose chunks are all whole with correct checksums, ending in IEND.
bool png_is_whole(std::string_view bytes) {
  if (!bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return false;
  size_t at = 8;
  // 12 bytes is the smallest chunk: length, type and checksum with no data.
  while (at + 12 <= bytes.size()) {
    // Going through unsigned char stops sign extension, which would turn 0x89 into 0xFFFFFF89 and
    // spoil the shifts below.
    auto u = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::uint32_t len = u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
    if (at + 12 + len > bytes.size()) return false;
    std::string_view body = bytes.substr(at + 4, 4 + len);
    std::uint32_t crc = u(at + 8 + len) << 24 | u(at + 9 + len) << 16 | u(at + 10 + len) << 8 | u(at + 11 + len);
    if (crc != crc32(body)) return false;
    at += 12 + len;
    // IEND has to end exactly at the last byte, so leftovers of a longer old file count as damage.
    if (body.starts_with("IEND")) return at == bytes.size();
  }
  return false;
}

const std::string kJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF";
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

class ImageOverwrite : public FilesTest {
 protected:
  bridge::Answer overwrite(const std::string& path, std::string_view bytes) {
    return call("image_overwrite", {{"path", path}, {"contentsBase64", common::base64_encode(bytes)}});
  }
  // The default contents "old" are no picture; finding them again later proves that a refused
  // overwrite changed nothing.
  std::string pic(const std::string& name, std::string_view bytes = "old") {
    spit(root() / "pics" / name, bytes);
    return (root() / "pics" / name).string();
  }
  size_t entries_in_pics() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(root() / "pics"), fs::directory_iterator()));
  }
};

TEST_F(ImageOverwrite, ReplacesARealPictureWhole) {
  const std::string path = pic("photo.png", png("before"));
  ::chmod(path.c_str(), 0640);
  const std::string after = png(std::string(300000, 'z'));
  ASSERT_TRUE(png_is_whole(after));
  // The blank and the newline around the path must be trimmed for this to succeed.
  EXPECT_EQ(text(overwrite(" " + path + "\n", after)), "ok:null");
  EXPECT_EQ(slurp(path), after);
  EXPECT_EQ(entries_in_pics(), 1u);  // no temporary file left, same name
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: 0100640 & 07777 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the picture keeps its permissions
}

TEST_F(ImageOverwrite, ChecksTable) {
  const std::string png_bytes = png("x");
  fs::create_directories(root() / "pics" / "folder.png");
  pic("target.png");
  fs::create_symlink(root() / "pics" / "target.png", root() / "pics" / "link.png");
  const std::string readonly = pic("ro.png");
  ::chmod(readonly.c_str(), 0444);
  const std::string p = (root() / "pics").string() + "/";
  // The initialisers call `pic` for each row before the loop starts, so the files exist before the
  // first overwrite.
  struct Case {
    std::string path;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {pic("photo.PNG"), png_bytes, "ok:null"},
      {pic("photo.jpg"), png_bytes, "图片格式和原文件扩展名对不上，没有覆盖"},
      {pic("a.jpeg"), kJpeg, "ok:null"},
      {pic("a.jpg"), kJpeg, "ok:null"},
      {pic("a.webp"), kWebp, "ok:null"},
      {pic("b.webp"), png_bytes, "图片格式和原文件扩展名对不上，没有覆盖"},
      {pic("seven.png"), png_bytes.substr(0, 7), "图片格式和原文件扩展名对不上，没有覆盖"},
      {pic("x.gif"), "GIF89a", "这种格式不能覆盖"},
      {pic(".png"), png_bytes, "这种格式不能覆盖"},
      {pic("noext"), png_bytes, "这种格式不能覆盖"},
      {"pics/target.png", png_bytes, "覆盖需要文件的完整路径"},
      {"", png_bytes, "覆盖需要文件的完整路径"},
      {p + "missing.png", png_bytes, "文件不在了"},
      {p + "target.png/inner.png", png_bytes, "文件不在了"},
      {p + "link.png", png_bytes, "这是一个符号链接，不能覆盖"},
      {p + "folder.png", png_bytes, "这是一个文件夹，不能覆盖"},
      {readonly, png_bytes, "这个文件是只读的，不能覆盖"},
      {pic("bad\xff.png"), png_bytes, "路径无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(overwrite(c.path, c.bytes)), c.expected) << c.path;
  EXPECT_EQ(slurp(readonly), "old");
  // Neither the link nor the relative path that names this file may have led to a write.
  EXPECT_EQ(slurp(p + "target.png"), "old");
  EXPECT_EQ(slurp(p + "photo.PNG"), png_bytes);
  for (const auto& e : fs::directory_iterator(root() / "pics")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".editing")) << e.path();
  }
}

TEST_F(ImageOverwrite, Base64IsCheckedFirst) {
  // The path is unacceptable too, so getting the Base64 error shows which check runs first.
  EXPECT_EQ(text(call("image_overwrite", {{"path", "relative/and/missing.png"}, {"contentsBase64", "%%"}})),
            "图片数据不是合法的 base64");
}

TEST_F(ImageOverwrite, FailedWriteLeavesTargetAndNoTemporary) {
  // A name near the file system's limit leaves no room for the temporary file's name.
  const std::string name = std::string(245, 'n') + ".png";
  const std::string path = pic(name, "old");
  auto a = overwrite(path, png("x"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("写不进去：")) << a.error();
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(entries_in_pics(), 1u);
}

TEST_F(ImageOverwrite, ConcurrentOverwritesLeaveOneWholePicture) {
  const std::string path = pic("shared.png", png("start"));
  // Pictures of different sizes, so that bytes of one written into the other's file show.
  std::vector<std::string> pictures, encoded;
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(png(std::string((256 << 10) * (i + 1), static_cast<char>('a' + i))));
    encoded.push_back(common::base64_encode(pictures.back()));
  }
  for (int round = 0; round < 8; ++round) {
    // A latch can be used once, so each round makes its own. It releases the threads together,
    // which makes their writes overlap.
    std::latch start(static_cast<std::ptrdiff_t>(pictures.size()));
    std::vector<std::string> answers(pictures.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < pictures.size(); ++i) {
      // `i` is copied because the loop goes on changing it. Each thread writes its own element of
      // `answers`, so no lock is needed, and the join comes before they are read.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = files::image_overwrite(path, encoded[i]);
        answers[i] = r ? "ok" : r.error();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, "ok") << "round " << round;
    std::string now = slurp(path);
    EXPECT_TRUE(std::find(pictures.begin(), pictures.end(), now) != pictures.end())
        << "round " << round << ": a mix of " << now.size() << " bytes";
    EXPECT_TRUE(png_is_whole(now));
    EXPECT_EQ(entries_in_pics(), 1u);
  }
}

}  // namespace
