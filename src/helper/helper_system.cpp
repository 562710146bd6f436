#include "helper/helper_system.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <stdexcept>

#include "app/utils/process.h"
#include "app/utils/win32_api.h"

namespace fs = std::filesystem;

namespace obrelin::helper {
namespace {

struct LocalFreer {
  void operator()(void* p) const {
    if (p != nullptr) ::LocalFree(p);
  }
};

std::string code_text(DWORD code) { return "(code " + std::to_string(static_cast<unsigned long>(code)) + ")"; }

}  // namespace

void ensure_private_folder(const fs::path& dir) {
  const std::string shown = win32::narrow(dir.wstring());
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(PRIVATE_FOLDER_SDDL, SDDL_REVISION_1, &raw, nullptr))
    throw std::runtime_error("Dossier « " + shown + " » : descripteur de sécurité invalide " +
                             code_text(::GetLastError()) + ".");
  std::unique_ptr<void, LocalFreer> sd(raw);

  // A parent that is a junction could be a user's folder, where the user
  // could move ours away and put another in its place.
  const DWORD parent = ::GetFileAttributesW(dir.parent_path().c_str());
  if (parent == INVALID_FILE_ATTRIBUTES || (parent & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    throw std::runtime_error("Le dossier « " + win32::narrow(dir.parent_path().wstring()) +
                             " » est absent ou est un lien : le service n'y dépose aucune mise à jour.");
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    if (!::CreateDirectoryW(dir.c_str(), &sa))
      throw std::runtime_error("Création du dossier « " + shown + " » impossible " + code_text(::GetLastError()) + ".");
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw std::runtime_error("Le dossier « " + shown +
                             " » est un lien ou un fichier : le service n'y dépose aucune mise à jour.");
  // Already there, perhaps made by someone else first: the descriptor is put
  // back as the service wants it, owner included.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
  const DWORD err = ::SetNamedSecurityInfoW(
      const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  if (err != ERROR_SUCCESS)
    throw std::runtime_error("Protection du dossier « " + shown + " » impossible " + code_text(err) + ".");
}

bool owned_by_administrators(const fs::path& file) {
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &raw) != ERROR_SUCCESS)
    return false;
  std::unique_ptr<void, LocalFreer> sd(raw);
  return owner != nullptr &&
         (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

void start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("Aucun installeur à lancer.");
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + process::msvc_quote_arg(a);
  std::wstring command = win32::widen(line);
  const std::wstring program = win32::widen(argv.front());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Out of the service's job when it has one: the installer stops this
  // service, and must not end with it.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB;
  BOOL started =
      ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started =
        ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  }
  if (!started)
    throw std::runtime_error("Lancement de l'installeur impossible " + code_text(::GetLastError()) +
                             ". Rien n'a été installé.");
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

fs::path system_folder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? fs::path(std::wstring(buf, n)) : fs::path(L"C:\\Windows\\System32");
}

}  // namespace obrelin::helper
