// A temporary directory for one test: made fresh under /tmp, removed with
// everything in it when the test ends, and a way to put files in it; a
// listing of any directory, and the state of a whole tree.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/assets/files.h"

namespace clipwright::testing {

class TestDir {
public:
  // /tmp/<prefix>-XXXXXX. Throws when it cannot be made, which fails the
  // test that owns it.
  explicit TestDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a directory from " + pattern);
    path_ = pattern;
  }
  ~TestDir() { linux_platform::files::removeTree(path_); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `bytes` to <path>/<name>, replacing any file there, and returns
  // the file's path.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) ADD_FAILURE() << "cannot write " << file;
    return file;
  }

private:
  std::string path_;
};

// The names in directory `dir` without "." and "..", sorted; none when it
// cannot be read.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry under `root` with its kind, size, modification time and, for
// links, target: what any write in the tree would change.
inline std::map<std::string, std::string> treeState(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> state;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_symlink()) s += " -> " + fs::read_symlink(e.path()).string();
    state[e.path().string()] = s;
  }
  return state;
}

}  // namespace clipwright::testing
