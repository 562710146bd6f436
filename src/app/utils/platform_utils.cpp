#include "app/utils/platform_utils.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace obrelin::platform_utils {
namespace {

std::atomic<detail::Os> g_forced_os{detail::Os::native};

std::mutex g_paths_mutex;
fs::path g_system_root;      // guarded by g_paths_mutex
fs::path g_executable_path;  // guarded by g_paths_mutex

}  // namespace

bool is_windows() {
  switch (g_forced_os.load()) {
    case detail::Os::windows: return true;
    case detail::Os::linux: return false;
    case detail::Os::native: break;
  }
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

bool is_linux() {
  switch (g_forced_os.load()) {
    case detail::Os::windows: return false;
    case detail::Os::linux: return true;
    case detail::Os::native: break;
  }
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

fs::path sys_path(std::string_view absolute) {
  std::lock_guard lock(g_paths_mutex);
  if (g_system_root.empty()) return fs::path(absolute);
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return g_system_root / fs::path(rel);
}

std::optional<std::string> getenv_str(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  const auto path = getenv_str("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  const char sep = is_windows() ? ';' : ':';
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / fs::path(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Minimal form until the platform paths land; the privilege probe needs it.
fs::path get_wg_config_dir() { return sys_path("/etc/wireguard"); }

namespace detail {

void force_os(Os os) { g_forced_os.store(os); }

void set_system_root(const fs::path& root) {
  std::lock_guard lock(g_paths_mutex);
  g_system_root = root;
}

void set_executable_path(const fs::path& path) {
  std::lock_guard lock(g_paths_mutex);
  g_executable_path = path;
}

}  // namespace detail
}  // namespace obrelin::platform_utils
