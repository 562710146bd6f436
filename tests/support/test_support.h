#pragma once
// Small helpers shared by the tests: temporary folders, file I/O, fake tools.

#include <filesystem>
#include <string>

namespace obrelin::testing {

// A fresh folder under the system temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// Writes an executable shell script (for fake tools put first on PATH).
void write_script(const std::filesystem::path& p, const std::string& body);

// Sets an environment variable for the scope; restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string* value);  // nullptr: unset
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), &value) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace obrelin::testing
