#pragma once
// File helpers. Files that hold user data are replaced atomically: a
// temporary file in the same folder, fsync, rename, so a crash never leaves
// half a file behind.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tq {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The temporary name an atomic writer uses beside `path`: "." + the base name
// + ".tmp-" + 12 random hex digits. Writers of files in the data folder use
// this one pattern, so a start-up can tell their leftovers from anything else.
std::string AtomicTempName(const std::string& path);
bool IsAtomicTempName(std::string_view name);
// Removes the leftovers of atomic writers that were killed in the folder
// (not below it); only safe while no other process writes there. Returns
// the paths removed.
Result<std::vector<std::string>> RemoveAtomicLeftovers(const std::string& dir);
// Reads a whole file, refusing one larger than maxBytes.
Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes = UINT64_MAX);
// ReadFile that refuses a symbolic link in place of the file (kErrSymlink).
Result<std::string> ReadFileNoFollow(const std::string& path, uint64_t maxBytes = UINT64_MAX);
// Fails with kErrSymlink, naming the path, when the path is a symbolic link;
// a missing path is no error.
inline constexpr const char* kErrSymlink = "files.symlink";
Status RefuseSymlink(const std::string& path);
bool FileExists(const std::string& path);
// Creates a folder and its parents with the given mode for new folders.
Status MkdirAll(const std::string& path, mode_t mode);
// MkdirAll with 0700, then the folder itself is made 0700 when it exists with
// looser modes (other users must not read it).
Status MkdirPrivate(const std::string& path);
// A file that exists with any group or other permission is made 0600; a
// missing file is no error.
Status TightenFile(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
std::string ErrnoText(int err);

}  // namespace tq
