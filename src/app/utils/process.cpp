#include "app/utils/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <system_error>

#include "app/utils/platform_utils.h"
#include "app/utils/text.h"
#include "app/utils/win32_api.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <cwchar>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace obrelin::process {
namespace {

std::mutex g_hook_mutex;
detail::RunnerHook g_hook;  // guarded by g_hook_mutex

// -1: the real effective uid.
std::atomic<long long> g_forced_euid{-1};

std::optional<CommandResult> hooked(detail::RunKind kind, const Argv& a, int t, const std::optional<Environment>& env) {
  detail::RunnerHook h;
  {
    std::lock_guard lock(g_hook_mutex);
    h = g_hook;
  }
  if (!h) return std::nullopt;
  return h(detail::RunCall{kind, a, t, env});
}

// Lowercase fragments of sudo's messages when it refused for lack of
// authentication without running the command.
constexpr std::array<std::string_view, 8> kRefusalMarkers = {
    "a password is required", "no askpass program specified", "no tty present",   "must have a tty",
    "a terminal is required", "is not allowed to run",        "may not run sudo", "authentication failure",
};

constexpr std::array<std::string_view, 4> kAskpassPaths = {
    "/usr/lib/openssh/gnome-ssh-askpass",
    "/usr/bin/ssh-askpass",
    "/usr/bin/x11-ssh-askpass",
    "/usr/libexec/ssh-askpass",
};
constexpr std::array<std::string_view, 3> kAskpassNames = {"ssh-askpass", "x11-ssh-askpass", "gnome-ssh-askpass"};

constexpr int kProbeTimeoutS = 8;

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
#ifndef _WIN32
  return ::access(p.c_str(), X_OK) == 0;
#else
  return true;
#endif
}

Argv prefixed(std::initializer_list<std::string> head, const Argv& tail) {
  Argv out(head);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// 32 lowercase hex digits of a random (version 4) UUID.
std::string random_uuid_hex() {
  std::random_device rd;
  std::array<unsigned char, 16> b{};
  for (size_t i = 0; i < b.size(); i += 4) {
    const unsigned v = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string read_elevated_output(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Out-File -Encoding utf8 writes a byte-order mark on Windows PowerShell.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  return detail::normalize_output(detail::utf8_replace_invalid(bytes));
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

CommandResult run_elevated_unchecked(const Argv& args, int timeout_s) {
  const fs::path out_file = fs::temp_directory_path() / ("obrelin-elev-" + random_uuid_hex() + ".log");

  std::string script = "&";
  for (const auto& a : args) script += " " + ps_quote(a);
  script += " *>&1 | Out-File -FilePath " + ps_quote(out_file.string()) + " -Encoding utf8; exit $LASTEXITCODE";
  const std::string params = msvc_join_args({"-NoProfile", "-NonInteractive", "-Command", script});

  auto& api = win32::api();
  const auto launch = api.shell_execute_runas(L"powershell", win32::widen(params));
  if (!launch.launched) {
    if (launch.error == 1223) return {-1, "", "Élévation refusée par l'utilisateur"};
    return {-1, "", "Élévation impossible (code " + std::to_string(launch.error) + ") : " + args.front()};
  }
  if (!launch.process) {
    std::string out = read_elevated_output(out_file);
    remove_quietly(out_file);
    return {0, std::move(out), ""};
  }

  const win32::Handle handle = *launch.process;
  struct Closer {
    win32::Api& api;
    win32::Handle h;
    ~Closer() { api.close_handle(h); }
  } closer{api, handle};

  const long long limit_ms = std::max(0LL, static_cast<long long>(timeout_s) * 1000);
  const auto waited = api.wait_process(handle, static_cast<int>(std::min<long long>(limit_ms, 0x7FFFFFFF)));
  // Still running: the elevated side may still write the file, so it stays.
  if (!waited.finished) return {-1, "", "Timeout"};

  std::string out = read_elevated_output(out_file);
  remove_quietly(out_file);
  return {waited.exit_code, std::move(out), ""};
}

CommandResult run_privileged_linux(const Argv& args, int timeout_s) {
  if (has_root_privileges()) return run_command(args, timeout_s);

  const Environment env = c_locale_env();
  CommandResult r = run_command(prefixed({"sudo", "-n"}, args), timeout_s, env);
  if (r.code == 0) return r;
  // sudo ran the command (or is missing) and that is the answer.
  if (!shows_refusal(r.err)) return r;

  if (auto askpass = detail::find_askpass()) {
    Environment with_askpass = env;
    with_askpass["SUDO_ASKPASS"] = *askpass;
    r = run_command(prefixed({"sudo", "-A"}, args), timeout_s, with_askpass);
    if (r.code == 0) return r;
  }

  r = run_command(prefixed({"pkexec"}, args), timeout_s, env);
  // 126: prompt dismissed; 127: not authorised or no agent; -1: missing or timed out.
  if (r.code != -1 && r.code != 126 && r.code != 127) return r;
  return {-1, "", detail::elevation_failed_message()};
}

struct Probe {
  Argv args;
  const char* role;
};

}  // namespace

CommandResult run_command(const Argv& a, int t, const std::optional<Environment>& env) {
  try {
    if (auto r = hooked(detail::RunKind::plain, a, t, env)) return *r;
    if (a.empty()) return {-1, "", "Aucune commande à exécuter"};
    return detail::run_native(a, t, env);
  } catch (const std::exception& e) {
    return {-1, "", e.what()};
  } catch (...) {
    return {-1, "", "Erreur inconnue au lancement de la commande"};
  }
}

CommandResult run_privileged(const Argv& a, int t) {
  try {
    if (auto r = hooked(detail::RunKind::privileged, a, t, std::nullopt)) return *r;
    if (a.empty()) return {-1, "", "Aucune commande à exécuter"};
    if (platform_utils::is_windows()) {
      if (has_root_privileges()) return run_command(a, t);
      return detail::run_elevated(a, t);
    }
    return run_privileged_linux(a, t);
  } catch (const std::exception& e) {
    return {-1, "", e.what()};
  } catch (...) {
    return {-1, "", "Erreur inconnue lors de l'élévation"};
  }
}

CommandResult run_privileged_readonly(const Argv& a, int t) {
  try {
    if (auto r = hooked(detail::RunKind::readonly, a, t, std::nullopt)) return *r;
    if (a.empty()) return {-1, "", "Aucune commande à exécuter"};
    // Polling calls this every few seconds: nothing here may prompt.
    if (platform_utils::is_windows() || has_root_privileges()) return run_command(a, t);
    return run_command(prefixed({"sudo", "-n"}, a), t, c_locale_env());
  } catch (const std::exception& e) {
    return {-1, "", e.what()};
  } catch (...) {
    return {-1, "", "Erreur inconnue au lancement de la commande"};
  }
}

bool has_root_privileges() {
  if (platform_utils::is_windows()) return win32::api().is_user_admin();
  const long long forced = g_forced_euid.load();
  if (forced >= 0) return forced == 0;
#ifndef _WIN32
  return ::geteuid() == 0;
#else
  return false;
#endif
}

std::vector<PrivilegeEntry> privilege_report() {
  std::vector<PrivilegeEntry> out;
  try {
    if (platform_utils::is_windows() || has_root_privileges()) return out;
    const std::string privcheck = (platform_utils::get_wg_config_dir() / ".obrelin-privcheck").string();
    const std::vector<Probe> probes = {
        {{"wg-quick", "--help"}, "monter / démonter le tunnel"},
        {{"install", "-D", "-m", "600", "-o", "root", "-g", "root", "/dev/null", privcheck},
         "écrire la config dans /etc/wireguard"},
        {{"ip", "link", "delete", "dev", "obrelin-privcheck0"}, "supprimer une interface orpheline"},
        {{"resolvconf", "-d", "obrelin-privcheck0"}, "retirer l'entrée DNS du tunnel"},
        {{"resolvectl", "revert", "obrelin-privcheck0"}, "purger le DNS systemd-resolved"},
        {{"resolvectl", "dns", "obrelin-privcheck0", "0.0.0.0"}, "configurer le DNS distant (split-DNS)"},
        {{"resolvectl", "domain", "obrelin-privcheck0", "~invalid"}, "configurer le domaine distant (split-DNS)"},
    };
    const Environment env = c_locale_env();
    for (const auto& probe : probes) {
      const std::string& name = probe.args.front();
      if (!platform_utils::find_on_path(name)) continue;
      const CommandResult r = run_command(prefixed({"sudo", "-n"}, probe.args), kProbeTimeoutS, env);
      // Without sudo nothing runs passwordless, whatever the text says.
      const bool sudo_missing = r.code == -1 && r.err == "Commande introuvable : sudo";
      out.push_back({name, !sudo_missing && !shows_refusal(r.err), probe.role});
    }
  } catch (...) {
    // A report is informative only: what was gathered stands.
  }
  return out;
}

Environment current_env() {
  Environment env;
#ifdef _WIN32
  // The wide block: the C run-time's narrow copy is in the ANSI code page,
  // which loses any character outside it.
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::string kv = win32::narrow(e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;  // "=C:=C:\..." entries are the shell's own
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
#endif
  return env;
}

Environment c_locale_env() {
  Environment env = current_env();
  env["LC_ALL"] = "C";
  env["LANG"] = "C";
  return env;
}

bool shows_refusal(const std::string& err) {
  const std::string low = text::to_lower(err);
  return std::any_of(kRefusalMarkers.begin(), kRefusalMarkers.end(),
                     [&](std::string_view m) { return low.find(m) != std::string::npos; });
}

std::string ps_quote(const std::string& value) {
  std::string out = "'";
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are single quotes to the PowerShell tokenizer as well.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < value.size() &&
        static_cast<unsigned char>(value[i + 1]) == 0x80 && static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      const std::string q = value.substr(i, 3);
      out += q + q;
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  out += "'";
  return out;
}

std::string msvc_quote_arg(const std::string& arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (quote) out.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes * 2, '\\');
      backslashes = 0;
      out += "\\\"";
    } else {
      out.append(backslashes, '\\');
      backslashes = 0;
      out.push_back(c);
    }
  }
  out.append(backslashes, '\\');
  if (quote) {
    // The closing quote must not be escaped by trailing backslashes.
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string msvc_join_args(const Argv& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    out += msvc_quote_arg(args[i]);
  }
  return out;
}

namespace detail {

void set_runner_hook(RunnerHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void set_effective_uid_for_tests(std::optional<unsigned> uid) {
  g_forced_euid.store(uid ? static_cast<long long>(*uid) : -1);
}

std::optional<std::string> find_askpass() {
  if (auto env = platform_utils::getenv_str("SUDO_ASKPASS"); env && !env->empty()) {
    if (is_executable_file(*env)) return env;
  }
  for (auto p : kAskpassPaths) {
    const fs::path mapped = platform_utils::sys_path(p);
    if (is_executable_file(mapped)) return mapped.string();
  }
  for (auto n : kAskpassNames) {
    if (auto found = platform_utils::find_on_path(n)) return found->string();
  }
  return std::nullopt;
}

// The manual rule names exact command lines: wg-quick with an argument of the
// caller's choosing (a path to another .conf) runs that file's PostUp lines as
// root, so a rule for wg-quick with any argument would hand out root.
std::string elevation_failed_message() {
  const std::string user = platform_utils::getenv_str("USER").value_or("<user>");
  return "Élévation de privilèges impossible.\n"
         "Exécutez  make setup-sudoers  pour autoriser Obrelin sans dialogue.\n"
         "Ou manuellement :\n"
         "  sudo bash -c \"echo '" +
         user +
         " ALL=(root) NOPASSWD: /usr/bin/wg-quick up obn0, /usr/bin/wg-quick down obn0' > /etc/sudoers.d/obrelin && "
         "chmod 440 /etc/sudoers.d/obrelin\"";
}

CommandResult run_elevated(const Argv& args, int timeout_s) {
  if (args.empty()) return {-1, "", "Aucune commande à exécuter"};
  try {
    return run_elevated_unchecked(args, timeout_s);
  } catch (const std::exception& e) {
    return {-1, "", e.what()};
  } catch (...) {
    return {-1, "", "Erreur inconnue lors de l'élévation"};
  }
}

std::string normalize_output(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return text::trim(out);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = u(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (u(i + 1) < lo || u(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (u(i + k) < 0x80 || u(i + k) > 0xBF) return 0;
  return len;
}
}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace obrelin::process
