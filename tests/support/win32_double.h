#pragma once
// Base for Win32 doubles that only play the helper service's pipe: every other
// call does nothing and reports failure (no elevation, no admin, no Run key),
// and OEM text is taken as it is. Derived doubles write pipe_transact (and
// pipe_transact_bounded when they check its two limits).

#include "app/utils/win32_api.h"

namespace obrelin::testing {

class PipeOnlyApi : public win32::Api {
 public:
  win32::ShellExecResult shell_execute_runas(const std::wstring&, const std::wstring&) override { return {}; }
  win32::WaitResult wait_process(win32::Handle, int) override { return {}; }
  void close_handle(win32::Handle) override {}
  bool is_user_admin() override { return false; }
  bool set_run_value(const std::wstring&, const std::wstring&) override { return false; }
  bool delete_run_value(const std::wstring&) override { return false; }
  std::string decode_oem(const std::string& b) override { return b; }
};

}  // namespace obrelin::testing
