#include "app/core/updater.h"

#ifdef _WIN32
#include "app/utils/win32_posix.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/core/vpn_session.h"
#include "app/utils/helper_ipc.h"
#include "app/utils/http_client.h"
#include "app/utils/platform_utils.h"
#include "app/utils/text.h"

namespace obrelin::updater {
namespace fs = std::filesystem;

namespace {

std::mutex g_exe_mutex;
fs::path g_exe_override;  // guarded by g_exe_mutex

std::string errno_text(int err) { return std::generic_category().message(err); }

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The published name's extension, kept only when it is a plain one: the name
// comes from the server and must not steer where the file goes.
std::string extension_of(const std::string& filename) {
  std::string base =
      filename.substr(filename.find_last_of("/\\") == std::string::npos ? 0 : filename.find_last_of("/\\") + 1);
  const auto first = base.find_first_not_of('.');
  if (first == std::string::npos) return {};
  base = base.substr(first);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = base.substr(dot);
  if (ext.size() < 2 || ext.size() > 16) return {};
  for (size_t i = 1; i < ext.size(); ++i) {
    const char c = ext[i];
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return {};
  }
  return ext;
}

std::string url_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The downloaded file while it is not yet verified: removed unless released.
class PendingFile {
 public:
  PendingFile(const fs::path& dir, const std::string& ext) {
    std::string tmpl = (dir / (".obrelin-update-XXXXXX" + ext)).string();
    fd_ = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
    if (fd_ < 0) {
      throw UpdateError("Impossible de créer le fichier temporaire dans " + dir.string() + " : " + errno_text(errno));
    }
    path_ = platform_utils::utf8_path(tmpl);
    ::fchmod(fd_, 0600);
  }
  ~PendingFile() {
    close_quietly();
    if (!released_) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw UpdateError("Écriture de " + path_.string() + " impossible : " + errno_text(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw UpdateError("Écriture de " + path_.string() + " impossible : " + errno_text(errno));
  }
  const fs::path& path() const { return path_; }
  fs::path release() {
    released_ = true;
    return path_;
  }

 private:
  void close_quietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  fs::path path_;
  bool released_ = false;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw UpdateError("SHA-256 indisponible");
    }
  }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

namespace detail {

std::optional<Update> read_manifest(const Json& j, const std::string& current) {
  if (!j.is_object()) return std::nullopt;
  std::string version;
  if (const auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    version = text::trim(it->get<std::string>());
  }
  if (version.empty() || !detail::version_newer(version, current)) return std::nullopt;

  std::string notes;
  if (const auto it = j.find("notes"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    notes = it->get<std::string>();
  }

  const auto arts = j.find("artifacts");
  if (arts == j.end() || arts->is_null()) return std::nullopt;
  if (!arts->is_array()) return std::nullopt;
  const std::string key = artifact_key();
  const Json* entry = nullptr;
  for (const auto& a : *arts) {
    if (!a.is_object()) continue;
    const auto k = a.find("key");
    if (k != a.end() && k->is_string() && k->get<std::string>() == key) {
      entry = &a;
      break;
    }
  }
  if (!entry) return std::nullopt;

  const auto sha = entry->find("sha256");
  if (sha == entry->end() || !sha->is_string() || !is_hex_digest(sha->get<std::string>())) return std::nullopt;

  std::string filename = key;
  if (const auto it = entry->find("filename"); it != entry->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    if (!it->get<std::string>().empty()) filename = it->get<std::string>();
  }

  std::int64_t size = 0;
  if (const auto it = entry->find("size"); it != entry->end() && !it->is_null()) {
    if (it->is_string() && it->get<std::string>().empty()) {
      size = 0;
    } else if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      size = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      if (it->get<std::int64_t>() < 0) return std::nullopt;
      size = it->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }

  return Update{version, notes, key, filename, size, text::to_lower(sha->get<std::string>())};
}

}  // namespace detail

std::string artifact_key() { return platform_utils::is_windows() ? "windows-setup" : "linux-x86_64"; }

std::optional<Update> check(const Config& cfg, const std::string& current) {
  try {
    const std::string base = vpn_session::api_base_url(cfg);
    if (base.empty()) return std::nullopt;
    http::Request req;
    req.url = base + "/api/version";
    req.timeout = CHECK_TIMEOUT;
    // Five seconds for the whole check, not for each wait.
    req.deadline = CHECK_TIMEOUT;
    const http::Response resp = http::perform(req);
    if (!resp.success()) return std::nullopt;
    const Json j = Json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return detail::read_manifest(j, current);
  } catch (...) {
    // A failed check is never shown: there is simply no update.
    return std::nullopt;
  }
}

CheckOutcome check_outcome(const Config& cfg, const std::string& current) {
  try {
    const std::string base = vpn_session::api_base_url(cfg);
    if (base.empty()) return {};
    http::Request req;
    req.url = base + "/api/version";
    req.timeout = CHECK_TIMEOUT;
    const http::Response resp = http::perform(req);
    if (!resp.success()) return {};
    const Json j = Json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return {};
    return {true, detail::read_manifest(j, current)};
  } catch (...) {
    return {};
  }
}

fs::path download(const Config& cfg, const Update& update, const Progress& progress, const fs::path& dest_dir) {
  const std::string base = vpn_session::api_base_url(cfg);
  if (base.empty()) throw UpdateError("Adresse du serveur de mise à jour inconnue.");

  fs::path dir = dest_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  PendingFile file(dir, extension_of(update.filename.empty() ? update.key : update.filename));
  Sha256 digest;
  std::string pending;
  pending.reserve(CHUNK);
  std::int64_t received = 0;

  const auto flush = [&] {
    file.write(pending);
    digest.update(pending);
    received += static_cast<std::int64_t>(pending.size());
    pending.clear();
    if (progress) progress(received, update.size);
  };

  http::Request req;
  req.url = base + "/api/version/download/" + url_segment(update.key);
  req.timeout = DOWNLOAD_TIMEOUT;
  req.deadline = DOWNLOAD_DEADLINE;
  // More than announced is never what was published: stop at the first byte
  // past it instead of filling the disk.
  req.max_size = update.size;
  req.sink = [&](std::string_view piece) {
    while (!piece.empty()) {
      const size_t take = std::min(CHUNK - pending.size(), piece.size());
      pending.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (pending.size() == CHUNK) flush();
    }
  };
  const http::Response resp = http::perform(req);
  if (resp.too_large && update.size > 0) {
    throw UpdateError("Taille inattendue : plus de " + std::to_string(update.size) + " octets reçus pour " +
                      std::to_string(update.size) + " annoncés. Rien n'a été installé.");
  }
  if (!resp.transport_ok()) throw UpdateError(resp.error);
  if (!resp.success()) throw UpdateError("Erreur HTTP " + std::to_string(resp.status) + " du serveur de mise à jour");
  if (!pending.empty()) flush();
  file.close();

  if (digest.hex() != text::to_lower(update.sha256)) {
    throw UpdateError(
        "Le fichier téléchargé ne correspond pas à l'empreinte annoncée par le serveur : il est incomplet ou "
        "altéré. Rien n'a été installé.");
  }
  if (update.size > 0 && received != update.size) {
    throw UpdateError("Taille inattendue : " + std::to_string(received) + " octets reçus pour " +
                      std::to_string(update.size) + " annoncés.");
  }
  return file.release();
}

fs::path current_binary() {
  fs::path exe;
  {
    std::lock_guard lock(g_exe_mutex);
    exe = g_exe_override;
  }
  std::error_code ec;
  if (exe.empty()) {
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
  }
  // Once replaced, the running image's link reads "<path> (deleted)"; a
  // second update in the same run must still target the installed path.
  static constexpr std::string_view deleted = " (deleted)";
  const std::string s = exe.string();
  if (s.size() > deleted.size() && s.ends_with(deleted) && !fs::exists(exe, ec)) {
    exe = s.substr(0, s.size() - deleted.size());
  }
  if (exe.empty()) return {};
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return {};
    if (dir == dir.parent_path()) break;
  }
  return exe;
}

std::string apply_update(const fs::path& archive) {
  const fs::path target = current_binary();
  if (target.empty()) {
    throw UpdateError(
        "Mise à jour impossible : l'application tourne depuis les sources et non depuis un binaire installé.");
  }
  // A rename leaves the running program its open image; writing over the
  // file in place is refused by the kernel while it runs.
  if (::chmod(archive.c_str(), 0755) != 0 || ::rename(archive.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(archive.c_str());
    throw UpdateError("Remplacement de " + target.string() + " impossible : " + errno_text(err));
  }
  return "Mise à jour installée. Elle prendra effet au prochain démarrage de Obrelin.";
}

std::string apply_via_helper(const Config& cfg) {
  const std::string base = vpn_session::api_base_url(cfg);
  if (base.empty()) throw UpdateError("Adresse du serveur de mise à jour inconnue.");
  // Only the address: the service fetches and checks the installer itself,
  // so no local account can get it to run a file of its choosing.
  Json request;
  request["cmd"] = "apply_update";
  request["api_base"] = base;
  const std::optional<Json> reply = helper_ipc::call_helper(request, HELPER_TIMEOUT_MS);
  if (!reply) {
    throw UpdateError(
        "Le service Obrelin Helper ne répond pas. Sans lui, la mise à jour demande les droits administrateur : "
        "lancez l'installeur téléchargé depuis le serveur.");
  }
  const std::string message = helper_ipc::reply_message(*reply);
  if (!helper_ipc::reply_ok(*reply)) throw UpdateError(message.empty() ? "Mise à jour refusée." : message);
  return message.empty() ? "Mise à jour installée." : message;
}

namespace detail {

std::vector<std::string> parse_version(std::string_view raw) {
  std::string text = text::trim(raw);
  const auto first = text.find_first_not_of("vV");
  text = first == std::string::npos ? std::string() : text.substr(first);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = std::string_view(text).substr(start, dot == std::string::npos ? dot : dot - start);
    std::string number;
    for (char c : piece) {
      if (c >= '0' && c <= '9' && !(number.empty() && c == '0')) number += c;
    }
    out.push_back(number.empty() ? "0" : number);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool version_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

void set_executable_for_tests(const fs::path& path) {
  std::lock_guard lock(g_exe_mutex);
  g_exe_override = path;
}

}  // namespace detail
}  // namespace obrelin::updater
