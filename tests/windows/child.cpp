// A child for the runner's tests under Windows.
//   echo TEXT...        prints the words, then "  \r\n" (trimmed by the runner)
//   exit CODE           ends with CODE
//   sleep MS            sleeps
//   flood BYTES         writes BYTES to standard output and to standard error,
//                       interleaved, in 8 KiB pieces
//   raw HEX             writes the bytes spelled in hexadecimal
//   spawn-sleeper FILE  starts "sleep 60000" as its own child, writes that
//                       child's process id to FILE, then sleeps 60 s
//   leave-behind        starts "sleep 30000" holding the same outputs, exits
//   env NAME            prints the variable's value in the OEM code page
//   touch FILE WORDS... writes the words after FILE into FILE
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_out(HANDLE h, const std::string& s) {
  DWORD n = 0;
  size_t done = 0;
  while (done < s.size()) {
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr)) return;
    done += n;
  }
}

PROCESS_INFORMATION start_self(const char* args, bool inherit) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" ";
  for (const char* p = args; *p; ++p) cmd += static_cast<wchar_t>(*p);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (inherit) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, inherit ? TRUE : FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                 &pi);
  return pi;
}

}  // namespace

int main(int argc, char** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "echo") {
    std::string s;
    for (int i = 2; i < argc; ++i) s += (i > 2 ? " " : "") + std::string(argv[i]);
    write_out(out, s + "  \r\n");
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "flood" && argc > 2) {
    const long total = std::atol(argv[2]);
    const std::string piece(8192, 'x');
    for (long done = 0; done < total; done += 8192) {
      const std::string part = piece.substr(0, static_cast<size_t>(std::min<long>(8192, total - done)));
      write_out(out, part);
      write_out(err, part);
    }
    return 0;
  }
  if (mode == "raw" && argc > 2) {
    std::string bytes;
    for (const char* p = argv[2]; p[0] && p[1]; p += 2)
      bytes += static_cast<char>(std::strtol(std::string(p, 2).c_str(), nullptr, 16));
    write_out(out, bytes);
    return 0;
  }
  if (mode == "spawn-sleeper" && argc > 2) {
    const auto pi = start_self("sleep 60000", false);
    if (FILE* f = std::fopen(argv[2], "w")) {
      std::fprintf(f, "%lu", static_cast<unsigned long>(pi.dwProcessId));
      std::fclose(f);
    }
    Sleep(60000);
    return 0;
  }
  if (mode == "touch" && argc > 2) {
    std::string words;
    for (int i = 3; i < argc; ++i) words += (i > 3 ? " " : "") + std::string(argv[i]);
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) return 1;
    std::fputs(words.c_str(), f);
    std::fclose(f);
    return 0;
  }
  if (mode == "leave-behind") {
    start_self("sleep 30000", true);
    write_out(out, "parti");
    return 0;
  }
  if (mode == "env" && argc > 2) {
    // Read wide and written in the OEM code page, as console programs write.
    std::wstring name;
    for (const char* p = argv[2]; *p; ++p) name += static_cast<wchar_t>(*p);
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name.c_str(), value, 1024);
    if (n == 0 || n >= 1024) {
      write_out(out, "(unset)");
      return 0;
    }
    char oem[4096];
    const int len = WideCharToMultiByte(CP_OEMCP, 0, value, static_cast<int>(n), oem, sizeof oem, nullptr, nullptr);
    write_out(out, std::string(oem, static_cast<size_t>(len > 0 ? len : 0)));
    return 0;
  }
  return 2;
}
