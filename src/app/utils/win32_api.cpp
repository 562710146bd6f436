#include "app/utils/win32_api.h"

#include <atomic>

namespace obrelin::win32 {
namespace {

// Outside Windows nothing of this exists: every call reports failure, so a
// path that reaches it by mistake fails like a missing feature, not a crash.
class Unavailable final : public Api {
 public:
  ShellExecResult shell_execute_runas(const std::wstring&, const std::wstring&) override {
    return {false, 1 /* ERROR_INVALID_FUNCTION */, std::nullopt};
  }
  WaitResult wait_process(Handle, int) override { return {}; }
  void close_handle(Handle) override {}
  bool is_user_admin() override { return false; }
  bool set_run_value(const std::wstring&, const std::wstring&) override { return false; }
  bool delete_run_value(const std::wstring&) override { return false; }
  std::string decode_oem(const std::string& bytes) override { return bytes; }
  std::optional<std::string> pipe_transact(const std::string&, const std::string&, int) override {
    return std::nullopt;
  }
};

std::atomic<Api*> g_override{nullptr};

}  // namespace

#ifdef _WIN32
Api& native_api();  // win32_api_windows.cpp
#endif

Api& api() {
  if (Api* a = g_override.load()) return *a;
#ifdef _WIN32
  return native_api();
#else
  static Unavailable unavailable;
  return unavailable;
#endif
}

void set_api_for_tests(Api* replacement) { g_override.store(replacement); }

std::wstring widen(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}

std::string narrow(const std::wstring& w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = static_cast<char32_t>(w[i]);
    if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(w[i + 1]) - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace obrelin::win32
