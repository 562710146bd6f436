// Tunnel state on Windows comes from the service control manager itself: no
// PowerShell, no command of any kind, so the interface thread can poll it.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/core/config.h"
#include "app/core/wireguard.h"
#include "app/utils/process.h"
#include "app/utils/win32_api.h"
#include "win_support.h"

namespace obrelin {
namespace {

class RecordCommands {
 public:
  RecordCommands() {
    process::detail::set_runner_hook([this](const process::detail::RunCall& call) {
      std::lock_guard lock(mutex_);
      calls_.push_back(call.args);
      return CommandResult{-1, "", "Commande introuvable : " + call.args.front()};
    });
  }
  ~RecordCommands() { process::detail::set_runner_hook({}); }
  std::vector<Argv> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Argv> calls_;
};

TEST(WinTunnel, ServiceQueriesAskTheServiceControlManagerDirectly) {
  auto& api = win32::api();
  const auto absent = api.query_service(L"WireGuardTunnel$obrelin-test-absent");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->exists);
  EXPECT_FALSE(absent->running);
  // A service every Windows (and Wine) has, running.
  const auto rpc = api.query_service(L"RpcSs");
  ASSERT_TRUE(rpc.has_value());
  EXPECT_TRUE(rpc->exists);
}

TEST(WinTunnel, IsConnectedStartsNoProcess) {
  wintest::TempDir tmp;
  Config cfg(tmp.path() / L"config.json");
  RecordCommands record;
  EXPECT_FALSE(wireguard::is_connected(cfg));
  EXPECT_FALSE(wireguard::tunnel_service_installed(cfg.interface_name()));
  EXPECT_TRUE(record.calls().empty());
}

}  // namespace
}  // namespace obrelin
