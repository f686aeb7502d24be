#pragma once
// The folder reader behind listing and search (included by state.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.hpp"

namespace library {

namespace detail {
struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};
}  // namespace detail

// `folder` is canonical, so an entry that is not a link is canonical as folder/name and needs no
// resolving; only links are resolved (and checked against the root).
template <class F>
Status for_each_entry(const fs::path& root, const fs::path& folder, F&& visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return common::fail(common::os_error_text(errno));
  detail::DirCloser closer{dir};
  const int fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return common::fail(common::os_error_text(errno));
      return {};
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (!visit.more()) return {};
    struct stat st {};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the folder was read
        return common::fail(common::os_error_text(errno));
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    fs::path canonical;
    if (type == DT_LNK) {
      char* real = ::realpath((folder / n).c_str(), nullptr);
      if (!real) continue;  // dangling, a loop, or unreadable on the way: left out
      canonical = real;
      std::free(real);
      if (!is_inside(canonical, root)) continue;
      if (::stat(canonical.c_str(), &st) != 0) return common::fail(common::os_error_text(errno));
    } else {
      canonical = folder / n;
      if (::fstatat(fd, n, &st, 0) != 0) {
        if (errno == ENOENT) continue;
        return common::fail(common::os_error_text(errno));
      }
    }
    if (!visit(canonical, st)) return {};
  }
}

}  // namespace library
