// The child-process runner of Windows: CreateProcessW without a shell and
// without a console window, the child in a job object so a time-out ends
// whatever it started as well, both outputs drained by their own threads so
// neither pipe can fill up and stall the child, the text decoded from the
// console's OEM code page.
#ifdef _WIN32

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/platform_utils.h"
#include "app/utils/process.h"
#include "app/utils/text.h"
#include "app/utils/win32_api.h"

namespace obrelin::process::detail {
namespace {

// How long the outputs may keep flowing once the command has ended: a
// background process it left holding them must not keep the call waiting.
constexpr DWORD kDrainAfterExitMs = 500;
// How long a killed tree gets to go.
constexpr DWORD kKillGraceMs = 2000;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string system_message(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? win32::narrow(std::wstring(buf, n)) : std::string();
  if (buf != nullptr) ::LocalFree(buf);
  text = text::trim(text);
  if (text.empty()) text = "Erreur système " + std::to_string(err);
  return text;
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

std::wstring upper(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  return s;
}

bool is_file(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program to start. A bare name is looked up in the folders of PATH (the
// given environment's, else the program's), with ".exe" or ".com" added when
// it has no extension, and never in the current folder: a file planted there
// must not run in place of a system tool. Batch files are not run: cmd.exe
// would re-parse their arguments.
std::optional<std::wstring> resolve_program(const std::string& name, const std::optional<Environment>& env) {
  const std::wstring wname = win32::widen(name);
  const auto has_ext = [](const std::wstring& n) {
    const auto slash = n.find_last_of(L"\\/");
    const auto dot = n.find_last_of(L'.');
    return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
  };
  const auto runnable = [](const std::wstring& p) {
    const std::wstring l = lower(p);
    return !(l.ends_with(L".bat") || l.ends_with(L".cmd"));
  };
  auto candidates = [&](const std::wstring& base) {
    std::vector<std::wstring> out;
    if (has_ext(base)) out.push_back(base);
    out.push_back(base + L".exe");
    out.push_back(base + L".com");
    return out;
  };
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& c : candidates(wname))
      if (is_file(c) && runnable(c)) return c;
    return std::nullopt;
  }
  std::string path;
  if (env) {
    // Names are case-blind on Windows: "PATH" as the caller set it, else
    // the inherited "Path".
    if (const auto it = env->find("PATH"); it != env->end()) {
      path = it->second;
    } else {
      for (const auto& [k, v] : *env)
        if (lower(win32::widen(k)) == L"path") path = v;
    }
  } else {
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n > 0) {
      std::wstring buf(n, L'\0');
      const DWORD got = ::GetEnvironmentVariableW(L"PATH", buf.data(), n);
      buf.resize(got);
      path = win32::narrow(buf);
    }
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring base = win32::widen(dir);
      if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
      for (const auto& c : candidates(base + wname))
        if (is_file(c) && runnable(c)) return c;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// CreateProcessW's environment block: "NAME=value\0" in the order Windows
// keeps (case-insensitive by name), then a final "\0".
std::wstring environment_block(const Environment& env) {
  // One entry per name, ignoring case; a name written in capitals (as a
  // caller setting a variable writes it) wins over the inherited spelling.
  std::map<std::wstring, std::wstring> by_name;
  for (const auto& [k, v] : env) {
    if (k.empty() || k.find('=') != std::string::npos) continue;
    const std::wstring key = win32::widen(k);
    auto [it, fresh] = by_name.try_emplace(lower(key), key + L"=" + win32::widen(v));
    if (!fresh && key == upper(key)) it->second = key + L"=" + win32::widen(v);
  }
  std::vector<std::wstring> entries;
  for (auto& [name, entry] : by_name) entries.push_back(std::move(entry));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return lower(a.substr(0, a.find(L'='))) < lower(b.substr(0, b.find(L'=')));
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct Reader {
  HANDLE pipe = nullptr;
  std::string data;
  HANDLE overflow = nullptr;  // signalled once data has passed the cap
};

DWORD WINAPI read_all(void* arg) {
  auto* r = static_cast<Reader*>(arg);
  char buf[64 * 1024];
  DWORD n = 0;
  while (::ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    r->data.append(buf, n);
    if (r->data.size() > OUTPUT_CAP) {
      ::SetEvent(r->overflow);
      break;
    }
  }
  return 0;
}

std::string too_much_output(const std::string& program) {
  return "Sortie trop volumineuse (plus de " + std::to_string(OUTPUT_CAP >> 20) + " Mio) : " + program;
}

bool make_pipe(UniqueHandle& read_end, UniqueHandle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  read_end.reset(r);
  write_end.reset(w);
  // Only the child's end is inherited.
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

// There is no terminal prompt to keep in the caller's group on Windows: the
// child always runs in its own job.
CommandResult run_native(const Argv& args, int timeout_s, const std::optional<Environment>& env, bool /*own_group*/) {
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return {-1, "", "Argument invalide (caractère nul)"};

  const auto program = resolve_program(args.front(), env);
  if (!program) return {-1, "", "Commande introuvable : " + args.front()};

  std::wstring command_line = win32::widen(msvc_join_args(args));
  std::wstring env_block;
  if (env) env_block = environment_block(*env);

  UniqueHandle out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return {-1, "", system_message(::GetLastError())};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle nul(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

  // Exactly these three handles reach the child, none of the program's others.
  std::vector<HANDLE> inherited{out_w.get(), err_w.get()};
  if (nul.get() != INVALID_HANDLE_VALUE) inherited.push_back(nul.get());
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return {-1, "", system_message(::GetLastError())};
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return {-1, "", system_message(::GetLastError())};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get() != INVALID_HANDLE_VALUE ? nul.get() : nullptr;
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs;

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return {-1, "", system_message(::GetLastError())};
  UniqueHandle overflow(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!overflow) return {-1, "", system_message(::GetLastError())};

  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        env ? env_block.data() : nullptr, nullptr, &si.StartupInfo, &pi)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return {-1, "", "Commande introuvable : " + args.front()};
    return {-1, "", system_message(err)};
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs a single instruction, so nothing it starts
  // escapes the time limit.
  const bool in_job = ::AssignProcessToJobObject(job.get(), process.get()) != 0;
  ::ResumeThread(thread.get());

  // The child holds its own copies now; ours would keep the pipes open.
  out_w.reset();
  err_w.reset();
  nul.reset();

  Reader out{out_r.get(), {}, overflow.get()}, err{err_r.get(), {}, overflow.get()};
  UniqueHandle out_thread(::CreateThread(nullptr, 0, read_all, &out, 0, nullptr));
  UniqueHandle err_thread(::CreateThread(nullptr, 0, read_all, &err, 0, nullptr));
  if (!out_thread || !err_thread) {
    if (in_job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), kKillGraceMs);
    if (out_thread) ::CancelSynchronousIo(out_thread.get());
    if (err_thread) ::CancelSynchronousIo(err_thread.get());
    out_r.reset();
    err_r.reset();
    if (out_thread) ::WaitForSingleObject(out_thread.get(), INFINITE);
    if (err_thread) ::WaitForSingleObject(err_thread.get(), INFINITE);
    return {-1, "", system_message(ERROR_NOT_ENOUGH_MEMORY)};
  }

  const long long limit_ms = std::clamp<long long>(static_cast<long long>(timeout_s) * 1000, 0, 0x7FFFFFFE);
  // A runaway output ends the command as a time-out does.
  HANDLE ends[2] = {process.get(), overflow.get()};
  if (has_work_while_waiting() && ::WaitForMultipleObjects(2, ends, FALSE, WAIT_BEFORE_WORK_MS) == WAIT_TIMEOUT)
    do_work_while_waiting();
  const DWORD ended = ::WaitForMultipleObjects(2, ends, FALSE, static_cast<DWORD>(limit_ms));
  const bool too_much = ended == WAIT_OBJECT_0 + 1;
  const bool timed_out = ended == WAIT_TIMEOUT || too_much;
  if (timed_out) {
    if (in_job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), kKillGraceMs);
  }

  // Whatever the command left running may still hold the pipes: give the
  // output a moment, then stop reading.
  HANDLE readers[2] = {out_thread.get(), err_thread.get()};
  if (::WaitForMultipleObjects(2, readers, TRUE, timed_out ? kKillGraceMs : kDrainAfterExitMs) == WAIT_TIMEOUT) {
    ::CancelSynchronousIo(out_thread.get());
    ::CancelSynchronousIo(err_thread.get());
    if (::WaitForMultipleObjects(2, readers, TRUE, kKillGraceMs) == WAIT_TIMEOUT) {
      // A read that cannot be cancelled ends when its pipe closes.
      out_r.reset();
      err_r.reset();
      ::WaitForMultipleObjects(2, readers, TRUE, INFINITE);
    }
  }

  if (too_much || out.data.size() > OUTPUT_CAP || err.data.size() > OUTPUT_CAP)
    return {-1, "", too_much_output(args.front())};
  if (timed_out) return {-1, "", "Timeout"};

  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return {-1, "", system_message(::GetLastError())};
  auto& api = win32::api();
  return {static_cast<int>(code), normalize_output(api.decode_oem(out.data)),
          normalize_output(api.decode_oem(err.data))};
}

}  // namespace obrelin::process::detail

#endif  // _WIN32
