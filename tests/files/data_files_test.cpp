/*
 * Exercises the commands that save, copy, inspect and download local files, comparing both their
 * answers and what lands on disk. Each fixture wraps a command in a helper that builds its JSON
 * arguments, or calls it directly. Sources are prepared under root() and results are read back
 * under data_dir(); downloads come from an HTTP server started inside the test. The naming
 * functions are also tested on their own, with fixed times and names, because the commands' file
 * names depend on them.
 */
#include <boost/json/object.hpp>
#include <chrono>
#include <fmt/format.h>
#include <sys/stat.h>

#include "fakes/http_server.hpp"
#include "files_fixture.hpp"

using namespace std::string_literals;
namespace {
using namespace files_test;
namespace json = boost::json;

class SaveLocalFile : public FilesTest {
 protected:
  // A null `sub` leaves the key out altogether, so the default call tests a missing argument. An
  // explicit null has to be sent through call() directly.
  bridge::Answer save(const std::string& name, const std::string& b64, json::value sub = nullptr) {
    json::object args{{"suggestedName", name}, {"contentsBase64", b64}};
    if (!sub.is_null()) args["subdirectory"] = sub;
    return call("save_local_file", args);
  }
};

// An absent or empty folder means the data folder itself. Otherwise the name must be a single
// segment of ASCII letters, digits, "_" or "-"; separators, dots, blanks and other scripts are
// refused.
TEST_F(SaveLocalFile, FolderRuleTable) {
  const std::string b64 = common::base64_encode("abc");
  struct Case {
    json::value sub;
    std::string expected;  // relative path of the file, or the error
  } cases[] = {
      {nullptr, "a.png"},
      {"", "a.png"},
      {"outputs", "outputs/a.png"},
      {"Grid_Files-2", "Grid_Files-2/a.png"},
      {"a/b", "非法的保存目录"},
      {"..", "非法的保存目录"},
      {"图片", "非法的保存目录"},
      {"a b", "非法的保存目录"},
  };
  for (const auto& c : cases) {
    auto a = save("a.png", b64, c.sub);
    EXPECT_EQ(a ? rel(a) : a.error(), c.expected) << json::serialize(c.sub);
  }
  // A refusal must come before any folder is created.
  EXPECT_FALSE(fs::exists(data_dir() / "a" / "b"));
  EXPECT_EQ(slurp(data_dir() / "Grid_Files-2" / "a.png"), "abc");
  // An explicit null is the same as no folder.
  EXPECT_EQ(rel(call("save_local_file", {{"suggestedName", "n.png"}, {"contentsBase64", b64}, {"subdirectory", nullptr}})), "n.png");
}

// Each forbidden character becomes one underscore, the slash included, so a name cannot reach into
// another folder. Saving under the same name again replaces the contents.
TEST_F(SaveLocalFile, NamesAreSanitisedAndReplaced) {
  auto a = save("a/b:c?.png", common::base64_encode("one"), "outputs");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(rel(a), "outputs/a_b_c_.png");
  EXPECT_TRUE(fs::path(std::string(a->as_string())).is_absolute());
  ASSERT_TRUE(save("a/b:c?.png", common::base64_encode("two"), "outputs"));
  EXPECT_EQ(slurp(data_dir() / "outputs" / "a_b_c_.png"), "two");
  // Six forbidden characters give six underscores, while the blank before the extension stays.
  EXPECT_EQ(rel(save("\\*\"<>|x .png", common::base64_encode("x"))), "______x .png");

  // With an empty name or ".." the target is a folder and not a file, so the refusal arrives as a
  // failed write.
  auto empty = save("", common::base64_encode("x"), "outputs");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("写入文件失败: ")) << empty.error();
  EXPECT_TRUE(save("..", common::base64_encode("x"), "outputs").error().starts_with("写入文件失败: "));
}

// Blanks around the data are trimmed, so " Zm9v\n" decodes to "foo". The refused values lack
// padding, break the line inside, contain a stray character, or use the URL alphabet with "-" and
// "_".
TEST_F(SaveLocalFile, ContentsMustBeStandardBase64) {
  EXPECT_EQ(text(save("t.bin", " Zm9v\n")), "ok:\"" + (data_dir() / "t.bin").string() + "\"");
  EXPECT_EQ(slurp(data_dir() / "t.bin"), "foo");
  for (const char* bad : {"Zm8", "Zm9v\nYmFy", "Zm9v!", "Zm-_"}) {
    EXPECT_EQ(text(save("bad.bin", bad)), "图片数据不是合法的 base64") << bad;
  }
  EXPECT_FALSE(fs::exists(data_dir() / "bad.bin"));
}

class CopyIntoAppData : public FilesTest {
 protected:
  // Always sends `subdirectory`, null included, but sends `maxBytes` only when it is given, so the
  // default call runs under the command's own limit.
  bridge::Answer copy(const std::string& src, json::value sub, json::value max = nullptr) {
    json::object args{{"src", src}, {"subdirectory", sub}};
    if (!max.is_null()) args["maxBytes"] = max;
    return call("copy_into_app_data", args);
  }
};

TEST_F(CopyIntoAppData, CopiesUnderATimestampedName) {
  spit(root() / "pics" / "cat.png", "meow");
  // The clock is read on both sides of the call, and the time in the file name must lie between
  // the readings. The bounds are cut to milliseconds like the name, or a copy made within the same
  // millisecond could fail.
  auto before = std::chrono::system_clock::now();
  // The blank behind the path must be trimmed, or the source would not be found.
  auto a = copy((root() / "pics" / "cat.png").string() + " ", "refs");
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(a) << a.error();
  const auto& o = a->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.begin()->key(), "path");  // members in their documented order
  EXPECT_EQ(o.at("name"), "cat.png");
  EXPECT_EQ(o.at("size").to_number<std::uint64_t>(), 4u);
  fs::path path(std::string(o.at("path").as_string()));
  EXPECT_EQ(path.parent_path(), data_dir() / "refs");
  EXPECT_EQ(slurp(path), "meow");

  // {ms}-{n}-cat.png with the time of the call and n below 65535.
  std::string file = path.filename().string();
  // Splits at the first two dashes only, so dashes in the source name would stay in the last
  // piece. If no dash exists, npos + 1 wraps to 0 and d2 is npos as well, so the one assertion
  // below covers both.
  auto d1 = file.find('-'), d2 = file.find('-', d1 + 1);
  ASSERT_NE(d2, std::string::npos) << file;
  long long ms = std::stoll(file.substr(0, d1));
  long long n = std::stoll(file.substr(d1 + 1, d2 - d1 - 1));
  EXPECT_EQ(file.substr(d2 + 1), "cat.png");
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  EXPECT_GE(ms, duration_cast<milliseconds>(before.time_since_epoch()).count());
  EXPECT_LE(ms, duration_cast<milliseconds>(after.time_since_epoch()).count());
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 65534);

  // Copies of one source never collide.
  auto again = copy((root() / "pics" / "cat.png").string(), "refs");
  ASSERT_TRUE(again);
  EXPECT_NE(again->at("path"), o.at("path"));
}

TEST_F(CopyIntoAppData, ChecksTable) {
  // 20971520 is 20 * 1024 * 1024. This file is one byte over and exact.bin sits on the limit,
  // which must still pass.
  spit(root() / "big.bin", std::string(20971521, 'x'));
  spit(root() / "exact.bin", std::string(20971520, 'x'));
  spit(root() / "small.bin", "s");
  fs::create_directories(root() / "folder");
  fs::create_symlink(root() / "small.bin", root() / "link.bin");
  // The size message names the limit, not the file: the same source reports 20, 2 and 1 MB as
  // maxBytes shrinks. Folder names are stricter here than for saving, since capitals, underscores
  // and an empty name are refused. A link to a regular file counts as one, while folders, missing
  // files and an empty path share one error.
  struct Case {
    std::string src;
    json::value sub;
    json::value max;
    std::string expected;  // "ok" or the error
  } cases[] = {
      {(root() / "big.bin").string(), "grid-files", 20971520, "文件超过 20MB"},
      {(root() / "big.bin").string(), "grid-files", 1572864, "文件超过 2MB"},   // 1.5 MB rounds up
      {(root() / "big.bin").string(), "grid-files", 1572863, "文件超过 1MB"},
      {(root() / "exact.bin").string(), "grid-files", 20971520, "ok"},
      {(root() / "small.bin").string(), "Refs", nullptr, "非法的保存目录"},
      {(root() / "small.bin").string(), "", nullptr, "非法的保存目录"},
      {(root() / "small.bin").string(), "a_b", nullptr, "非法的保存目录"},
      {(root() / "small.bin").string(), "../x", nullptr, "非法的保存目录"},
      {(root() / "folder").string(), "refs", nullptr, "源不是普通文件"},
      {(root() / "missing.bin").string(), "refs", nullptr, "源不是普通文件"},
      {"", "refs", nullptr, "源不是普通文件"},
      {(root() / "link.bin").string(), "shelf", nullptr, "ok"},
  };
  for (const auto& c : cases) {
    auto a = copy(c.src, c.sub, c.max);
    EXPECT_EQ(a ? "ok" : a.error(), c.expected) << c.src << " " << json::serialize(c.sub);
  }
  EXPECT_FALSE(fs::exists(data_dir() / "x"));
  EXPECT_EQ(text(call("copy_into_app_data", {{"src", "x"}})),
            "invalid args `subdirectory` for command `copy_into_app_data`: command copy_into_app_data missing required key subdirectory");
}

// The answer's `name` is for showing and keeps the source's own spelling; only the name on disk,
// in `path`, has its forbidden characters replaced.
TEST_F(CopyIntoAppData, NameOfTheSourceIsKeptUnsanitisedInTheAnswer) {
  spit(root() / "we:ird?.png", "w");
  auto a = copy((root() / "we:ird?.png").string(), "refs");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("name"), "we:ird?.png");
  EXPECT_TRUE(std::string(a->at("path").as_string()).ends_with("-we_ird_.png"));
}

class LocalFilesInfo : public FilesTest {};

TEST_F(LocalFilesInfo, OnlyRegularFilesByAbsolutePathTable) {
  spit(root() / "我的 图.png", "12345");
  spit(root() / "empty.txt", "");
  fs::create_directories(root() / "folder");
  // Links are followed for type and size but keep their own name: link.png reports the 5 bytes of
  // its target, while links to a folder or to nothing give null.
  fs::create_symlink(root() / "我的 图.png", root() / "link.png");
  fs::create_symlink(root() / "folder", root() / "link-folder");
  fs::create_symlink(root() / "gone", root() / "dangling");
  // A pipe exists but is no regular file. Opening one to read would wait for a writer, so the
  // command has to find out the type without doing so.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  const std::string file = (root() / "我的 图.png").string();
  // The row with a NUL inside would name an existing file if the path were cut there, as C calls
  // do; null shows that the whole string counts. A relative path gives null as well.
  struct Case {
    std::string path;
    std::string expected;  // "name size", or "null"
  } cases[] = {
      {file, "我的 图.png 5"},
      {(root() / "empty.txt").string(), "empty.txt 0"},
      {(root() / "link.png").string(), "link.png 5"},
      {(root() / "folder").string(), "null"},
      {(root() / "folder").string() + "/", "null"},
      {(root() / "link-folder").string(), "null"},
      {(root() / "dangling").string(), "null"},
      {(root() / "missing.png").string(), "null"},
      {(root() / "pipe").string(), "null"},
      {"relative.png", "null"},
      {"", "null"},
      {file + std::string(1, '\0') + "x", "null"},
      {(root() / "\xff.png").string(), "null"},
  };
  json::array paths;
  for (const auto& c : cases) paths.emplace_back(c.path);
  // All paths go in one call. The answer must hold one entry per path in the same order, with null
  // for what is not a file, because the caller can match them only by position.
  auto a = call("local_files_info", {{"paths", paths}});
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->as_array().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json::value& v = a->as_array()[i];
    std::string got = v.is_null() ? "null"
                                  : fmt::format("{} {}", std::string(v.at("name").as_string()),
                                                v.at("size").to_number<std::uint64_t>());
    EXPECT_EQ(got, cases[i].expected) << i << " " << cases[i].path;
    // The path comes back exactly as given, so a link is not replaced by its target.
    if (!v.is_null()) EXPECT_EQ(std::string(v.at("path").as_string()), cases[i].path);
  }
}

TEST_F(LocalFilesInfo, ArgumentsAreChecked) {
  EXPECT_EQ(text(call("local_files_info", {{"paths", json::array{}}})), "ok:[]");
  EXPECT_FALSE(call("local_files_info", {{"paths", "/x"}}));
  json::array many;
  // Counts to 1000 inclusive, which makes 1001 entries, one above the limit.
  for (int i = 0; i <= 1000; ++i) many.emplace_back("/x");
  EXPECT_EQ(text(call("local_files_info", {{"paths", many}})), "一次最多 1000 个文件");
}

// Both numbers come from the same instant: nanoseconds divided by 1,000,000 give 1700000000123,
// and nanoseconds modulo 65535 give the second. A time before the epoch counts as 0, so no minus
// sign can be mistaken for a separator.
TEST(DataFileNames, TimestampedNameUsesOneClockReading) {
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  EXPECT_EQ(files::timestamped_file_name("a/b.png", t), fmt::format("1700000000123-{}-a_b.png", 1'700'000'000'123'456'789LL % 65535));
  EXPECT_EQ(files::timestamped_file_name("x", std::chrono::system_clock::time_point(std::chrono::seconds(-1))), "0-0-x");
}

// A name whose extension already fits the detected type is kept whole, folders included; case is
// ignored and jpeg counts as jpg. Otherwise the stem of the last segment gets the new extension,
// so "dir/photo.bin" becomes "photo.png". A leading dot starts no extension, hence ".png.png", and
// a name with no stem becomes "image".
TEST(DataFileNames, DownloadNameTable) {
  struct Case {
    const char* suggested;
    const char* detected;
    const char* expected;
  } cases[] = {
      {"preview-1.bin", "png", "preview-1.png"},
      {"preview-1.bin", "", "preview-1.bin"},
      {"shot.jpeg", "jpg", "shot.jpeg"},
      {"Photo.JPEG", "jpg", "Photo.JPEG"},
      {"a.JPG", "jpg", "a.JPG"},
      {"", "webp", "image.webp"},
      {".png", "png", ".png.png"},
      {"dir/photo.png", "png", "dir/photo.png"},
      {"dir/photo.bin", "png", "photo.png"},
      {"noext", "gif", "noext.gif"},
      {"a.b.c", "png", "a.b.png"},
      {"dir/", "png", "dir.png"},
      {"..", "png", "image.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::download_file_name(c.suggested, c.detected), c.expected) << c.suggested;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpegdata";
const std::string kGif = "GIF89a....";
// The s suffix keeps the literal's full length; as a plain C string it would end at the first NUL,
// before WEBP.
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;

class DownloadToLocal : public FilesTest {
 protected:
  bridge::Answer download(const std::string& url, const std::string& name) {
    return call("download_to_local", {{"url", url}, {"suggestedName", name}});
  }
};

TEST_F(DownloadToLocal, SniffsTheTypeAndFixesTheExtension) {
  // The handler picks the body by path and sets no content type, so the saved extension can only
  // come from the bytes. "/short" sends just three bytes of the PNG signature, too few to be
  // recognised.
  fakes::HttpServer server([](const fakes::Request& r) {
    fakes::Response res;
    if (r.target == "/png") res.body = kPng;
    else if (r.target == "/jpeg") res.body = kJpeg;
    else if (r.target == "/gif") res.body = kGif;
    else if (r.target == "/webp") res.body = kWebp;
    else if (r.target == "/short") res.body = "\x89PN";
    else res.body = "plain text";
    return res;
  });
  struct Case {
    const char* path;
    const char* name;
    const char* saved;
    // Points at the bytes served, so the saved file can be compared with them: only the name is
    // adapted, the picture is not converted.
    const std::string* bytes;
  } cases[] = {
      {"/png", "preview-1.bin", "outputs/preview-1.png", &kPng},
      {"/jpeg", "shot.jpeg", "outputs/shot.jpeg", &kJpeg},
      {"/jpeg", "x.png", "outputs/x.jpg", &kJpeg},
      {"/gif", "anim", "outputs/anim.gif", &kGif},
      {"/webp", "", "outputs/image.webp", &kWebp},
      {"/png", "dir/photo.png", "outputs/dir_photo.png", &kPng},
      {"/png", "dir/photo.bin", "outputs/photo.png", &kPng},
  };
  for (const auto& c : cases) {
    auto a = download(server.url(c.path), c.name);
    ASSERT_TRUE(a) << c.path << " " << a.error();
    EXPECT_EQ(rel(a), c.saved) << c.path << " " << c.name;
    EXPECT_EQ(slurp(std::string(a->as_string())), *c.bytes);
  }
  // Bytes of no known type are still saved, under the suggested name unchanged.
  EXPECT_EQ(rel(download(server.url("/other"), "preview-1.bin")), "outputs/preview-1.bin");
  EXPECT_EQ(rel(download(server.url("/short"), "p.bin")), "outputs/p.bin");
  // One plain GET with nothing added.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().method, "GET");
}

// An error page must not end up on disk under a picture's name, so the status is reported and no
// file is left.
TEST_F(DownloadToLocal, ErrorStatusIsNotSavedAsAPicture) {
  fakes::HttpServer server([](const fakes::Request&) {
    fakes::Response res;
    res.status = 404;
    res.body = "<html>Not Found</html>";
    return res;
  });
  EXPECT_EQ(text(download(server.url("/missing.png"), "missing.png")), "下载失败: 服务器返回 HTTP 404");
  EXPECT_FALSE(fs::exists(data_dir() / "outputs" / "missing.png"));
}

TEST_F(DownloadToLocal, RefusedConnectionIsWorded) {
  // Nothing listens on this port, so the connection is refused. Only the start of the message is
  // compared, as the rest may carry system details.
  auto a = download("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/a.png", "a.png");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("连不上中转站")) << a.error();
}

// The scheme is compared on the raw text, so capitals or a leading blank are enough for a refusal.
// Getting this message, and not one about the connection, shows that the check comes first.
TEST_F(DownloadToLocal, OnlyLowerCaseHttpSchemes) {
  for (const char* url : {"HTTP://127.0.0.1/a.png", "ftp://127.0.0.1/a.png", "file:///etc/passwd", " http://127.0.0.1/a.png", ""}) {
    EXPECT_EQ(text(download(url, "a.png")), "只允许下载 http/https 图片") << url;
  }
  // A null name is a type error here, unlike a null `subdirectory` when saving, which counts as
  // absent.
  EXPECT_EQ(text(call("download_to_local", {{"url", "http://x"}, {"suggestedName", nullptr}})),
            "invalid args `suggestedName` for command `download_to_local`: invalid type: null, expected a string");
}

}  // namespace
