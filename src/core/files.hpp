#pragma once
// File helpers. Files that hold user data are replaced atomically: a
// temporary file in the same folder, fsync, rename, so a crash never leaves
// half a file behind.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tq {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates a file that must not exist yet, written in full beside its name
// and then linked into place: a crash never leaves half a file, and of two
// racing creators exactly one wins. An existing file fails with the kind
// kErrFileExists and is left as it is.
inline constexpr const char* kErrFileExists = "files.exists";
Status CreateFileOnce(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file, refusing one larger than maxBytes.
Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes = UINT64_MAX);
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
