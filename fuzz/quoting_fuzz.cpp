// The quoting of the elevated run on Windows, end to end: argument bytes are
// quoted (PowerShell literal, Microsoft C run-time rules), widened to the
// UTF-16 command line Windows receives, and read back by a tokenizer of that
// line. Each argument must come back whole, and no quote may end a
// PowerShell literal early.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/utils/process.h"
#include "app/utils/win32_api.h"

namespace {

using obrelin::win32::narrow;
using obrelin::win32::widen;

// How the C run-time splits a parameter string (the rules since 2008).
std::vector<std::wstring> crt_split(const std::wstring& line) {
  std::vector<std::wstring> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= n) return out;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      std::size_t slashes = 0;
      while (i < n && line[i] == L'\\') ++slashes, ++i;
      if (i < n && line[i] == L'"') {
        arg.append(slashes / 2, L'\\');
        if (slashes % 2 == 1) {
          arg += L'"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(slashes, L'\\');
      if (i >= n) break;
      if (!quoted && (line[i] == L' ' || line[i] == L'\t')) break;
      arg += line[i++];
    }
    out.push_back(arg);
  }
}

bool ps_quote_char(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// Reads one PowerShell single-quoted literal from the start of `s`; returns
// its value and sets `end` past the closing quote (npos: never closed).
std::wstring ps_literal(const std::wstring& s, std::size_t& end) {
  std::wstring value;
  end = std::wstring::npos;
  if (s.empty() || !ps_quote_char(s[0])) return value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (ps_quote_char(s[i])) {
      if (i + 1 < s.size() && ps_quote_char(s[i + 1])) {
        value += s[i];
        ++i;
        continue;
      }
      end = i + 1;
      return value;
    }
    value += s[i];
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::string> args;
  const int count = fdp.ConsumeIntegralInRange(1, 6);
  for (int k = 0; k < count; ++k) {
    std::string a = fdp.ConsumeRandomLengthString(256);
    // A NUL ends a Windows command line; no argument of ours holds one.
    if (a.find('\0') != std::string::npos) return 0;
    args.push_back(a);
  }

  const auto split = crt_split(widen(obrelin::process::msvc_join_args(args)));
  if (split.size() != args.size()) __builtin_trap();
  for (std::size_t k = 0; k < args.size(); ++k)
    if (narrow(split[k]) != narrow(widen(args[k]))) __builtin_trap();

  for (const auto& a : args) {
    const std::wstring quoted = widen(obrelin::process::ps_quote(a));
    std::size_t end = 0;
    const std::wstring value = ps_literal(quoted, end);
    if (end != quoted.size() || narrow(value) != narrow(widen(a))) __builtin_trap();
  }
  return 0;
}
