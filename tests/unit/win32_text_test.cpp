// UTF-8 <-> UTF-16 for the Win32 calls: strict, so that no ill-formed input
// turns into a character its bytes do not spell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/utils/process.h"
#include "app/utils/win32_api.h"

namespace obrelin {
namespace {

std::vector<unsigned> units(const std::wstring& w) {
  std::vector<unsigned> out;
  for (wchar_t c : w) out.push_back(static_cast<unsigned>(c));
  return out;
}

// The expected UTF-16 units (or UTF-32 where wchar_t is 32 bits wide).
std::vector<unsigned> expect(std::vector<unsigned> utf16, std::vector<unsigned> utf32) {
  return sizeof(wchar_t) == 2 ? utf16 : utf32;
}

struct Case {
  const char* name;
  std::string in;
  std::vector<unsigned> want16;
  std::vector<unsigned> want32;
};

TEST(Win32Text, WidenIsStrict) {
  const std::vector<Case> cases = {
      {"ascii", "a'b", {0x61, 0x27, 0x62}, {0x61, 0x27, 0x62}},
      {"two_bytes", "\xC3\xA9", {0xE9}, {0xE9}},
      {"three_bytes_quote", "\xE2\x80\x99", {0x2019}, {0x2019}},
      {"four_bytes", "\xF0\x9F\x94\x92", {0xD83D, 0xDD12}, {0x1F512}},
      // A broken sequence whose low bits would spell U+2019 if the bytes
      // after the lead were taken without checking them.
      {"bad_continuation_is_not_a_quote", "\xE2\x80\x19", {0xFFFD, 0x19}, {0xFFFD, 0x19}},
      {"lone_continuation", "\x99x", {0xFFFD, 0x78}, {0xFFFD, 0x78}},
      {"overlong_slash", "\xC0\xAF", {0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD}},
      {"overlong_three", "\xE0\x80\xA7", {0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"past_max", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"truncated_at_end", "a\xE2\x80", {0x61, 0xFFFD}, {0x61, 0xFFFD}},
      {"truncated_then_ascii", "\xF0\x9F'", {0xFFFD, 0x27}, {0xFFFD, 0x27}},
      {"nul_kept", std::string("a\0b", 3), {0x61, 0, 0x62}, {0x61, 0, 0x62}},
  };
  for (const auto& c : cases) EXPECT_EQ(units(win32::widen(c.in)), expect(c.want16, c.want32)) << c.name;
}

TEST(Win32Text, NarrowRoundTripsAndReplacesLoneSurrogates) {
  for (const std::string s : {"", "abc", "été", "\xF0\x9F\x94\x92 verrou", "\xE2\x80\x99"})
    EXPECT_EQ(win32::narrow(win32::widen(s)), s);
  if (sizeof(wchar_t) == 2) {
    const std::wstring lone{static_cast<wchar_t>(0xD800), L'A', static_cast<wchar_t>(0xDC00)};
    EXPECT_EQ(win32::narrow(lone),
              "\xEF\xBF\xBD"
              "A\xEF\xBF\xBD");
  }
}

// An argument that ps_quote passes through must not gain a quote on its way
// to the wide command line of the elevated PowerShell.
TEST(Win32Text, QuotedPowerShellLiteralGainsNoQuoteWhenWidened) {
  const std::string hostile = "x\xE2\x80\x19; Remove-Item C:\\ -Recurse; '\xE2\x80";
  const std::wstring wide = win32::widen(process::ps_quote(hostile));
  size_t quotes = 0;
  for (wchar_t c : wide)
    if (c == L'\'' || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B) ++quotes;
  // The opening and closing quotes, and the one inside doubled.
  EXPECT_EQ(quotes, 4u);
}

}  // namespace
}  // namespace obrelin
