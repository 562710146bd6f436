// The current user's Run key through the Win32 layer, read back with the
// registry's own calls.
#include <gtest/gtest.h>

#include <string>

#include "app/utils/win32_api.h"
#include "win_support.h"

#include <shlobj.h>

namespace obrelin {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> read_run_value(const std::wstring& name) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

TEST(WinRegistry, RunValueRoundTrip) {
  // A name of this test's own, so nothing of a real installation is touched.
  const std::wstring name = L"ObrelinTest-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring value = L"\"C:\\Program Files\\Obrelin\\obrelin.exe\" --été";
  auto& api = win32::api();
  ASSERT_TRUE(api.set_run_value(name, value));
  EXPECT_EQ(read_run_value(name), value);
  ASSERT_TRUE(api.set_run_value(name, L"C:\\autre.exe"));
  EXPECT_EQ(read_run_value(name), std::wstring(L"C:\\autre.exe"));
  EXPECT_TRUE(api.delete_run_value(name));
  EXPECT_FALSE(read_run_value(name).has_value());
  // Removing what is not there is no failure.
  EXPECT_TRUE(api.delete_run_value(name));
}

TEST(WinRegistry, AdministratorTestAnswers) {
  // Under Wine every user is an administrator; on Windows it depends. The
  // call must answer without raising a prompt either way.
  const bool admin = win32::api().is_user_admin();
  EXPECT_EQ(admin, ::IsUserAnAdmin() != FALSE);
}

}  // namespace
}  // namespace obrelin
