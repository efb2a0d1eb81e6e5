/*
 * Gives a test its own folder under the system's temp path, made by the constructor and deleted
 * with its contents by the destructor, so paths from Path and Write are good for the object's
 * lifetime.
 */
#pragma once
// A scratch folder for document tests, removed with everything in it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::keelmaw::document::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tqdoc-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so dir_ is taken from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing from a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string p = Path(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    size_t done = 0;
    while (done < bytes.size()) {
      // write may take fewer bytes than asked, hence the loop.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fd);
    return p;
  }

 private:
  std::filesystem::path dir_;
};

// Values wrap at 256: v[257] is 1.
inline std::vector<uint8_t> Iota(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
  return v;
}

}  // namespace tq::keelmaw::document::testing
