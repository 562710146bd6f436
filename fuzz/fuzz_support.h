#pragma once
// Small helpers shared by the fuzz targets.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace obrelin::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private folder for the whole run, so a target that reads a file never
// touches anything but its own scratch copy; HOME points there too.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "obrelin-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    return std::filesystem::path(tmpl);
  }();
  // Registered after the folder's name is made, so it runs while that name
  // still exists: the fuzzer ends a timed run through exit().
  static const bool removed_at_exit = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(scratch_dir(), ec);
           }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

inline std::filesystem::path write_scratch(const std::string& name, std::string_view bytes) {
  const auto path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace obrelin::fuzz
