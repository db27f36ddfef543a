// Reading the entries of an open folder. On Linux getdents64 fills a buffer on the stack
// with many entries per system call and nothing to allocate; elsewhere (or with the POSIX
// ways forced) a DIR stream over a duplicate of the descriptor does the same job.
#pragma once

#include <string_view>
#include <type_traits>

namespace ozt::fs {

// Calls `each(name, type)` for every entry of the folder open at `fd` but "." and "..",
// from the descriptor's current position (a freshly opened folder: all of them). `type` is
// the dirent d_type (DT_DIR, DT_LNK, DT_REG, ..., or DT_UNKNOWN where the file system does
// not say: look with fstatat then). `name` is valid during the call only. Returns 0, or the
// errno value of a failed read. `fd` stays open and the caller's.
template <typename Each>
int ForEachDirEntry(int fd, Each&& each);

namespace detail {
using DirEntryThunk = void (*)(void* each, std::string_view name, unsigned char type);
int forEachDirEntry(int fd, DirEntryThunk thunk, void* each);
}  // namespace detail

template <typename Each>
int ForEachDirEntry(int fd, Each&& each) {
  using Fn = std::remove_reference_t<Each>;
  return detail::forEachDirEntry(
      fd,
      [](void* f, std::string_view name, unsigned char type) {
        (*static_cast<Fn*>(f))(name, type);
      },
      const_cast<void*>(static_cast<const void*>(&each)));
}

}  // namespace ozt::fs
