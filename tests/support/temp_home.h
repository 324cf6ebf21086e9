// A fresh home folder for one test: HOME points at it while the object lives.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::app::testing {

// Creates a new directory, points HOME at it, and on destruction restores the former value and
// deletes the directory. HOME belongs to the whole process, so nested objects have to end in
// reverse order.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-home-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // hadHome_ tells an unset HOME from an empty one, so each is put back as it was.
    if (const char* old = getenv("HOME")) oldHome_ = old, hadHome_ = true;
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (hadHome_) setenv("HOME", oldHome_.c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    // Restores the owner's rights in case a test removed them, since remove_all needs them; ec
    // keeps either call from throwing out of the destructor.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string configFile() const { return dir_ + "/.tandemix/desktop.json"; }

 private:
  std::string dir_;
  std::string oldHome_;
  bool hadHome_ = false;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace orvane::app::testing
