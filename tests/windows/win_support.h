#pragma once
// Shared by the Windows tests: where the test programs are, a private
// temporary folder.

#include <windows.h>

#include <filesystem>
#include <string>

#include "app/utils/win32_api.h"

namespace obrelin::wintest {

// The folder of the running test program, where win_child.exe lies too.
inline std::filesystem::path program_dir() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

inline std::string child_exe() { return win32::narrow((program_dir() / L"win_child.exe").wstring()); }

// Wine keeps no security descriptor on files: it makes one up from the Unix
// mode, and setting one succeeds without effect.
inline bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            (L"obrelin-wintest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

}  // namespace obrelin::wintest
