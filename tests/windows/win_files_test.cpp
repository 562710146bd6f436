// Files on Windows: the advisory locks (LockFileEx), whole-file replacement
// and reads, and the configuration folder, with a user name that is not
// ASCII as many French ones are not.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "app/core/config.h"
#include "app/core/tunnel_internal.h"
#include "app/core/wireguard.h"
#include "app/utils/atomic_file.h"
#include "app/utils/file_lock.h"
#include "app/utils/platform_utils.h"
#include "app/utils/process.h"
#include "win_support.h"

namespace obrelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using file_lock::Guard;

// %APPDATA% points into the test's own folder for the test's length.
class AppData {
 public:
  explicit AppData(const fs::path& dir) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    ::_wputenv_s(L"APPDATA", dir.c_str());
  }
  ~AppData() { ::_wputenv_s(L"APPDATA", old_ ? old_->c_str() : L""); }

 private:
  std::optional<std::wstring> old_;
};

TEST(WinFileLock, FolderLockExcludesASecondHolderUntilReleased) {
  wintest::TempDir tmp;
  auto first = std::make_unique<Guard>(tmp.path(), 0ms);
  ASSERT_TRUE(first->held());
  {
    const Guard second(tmp.path(), 100ms);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.busy());
  }
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    first.reset();
  });
  const Guard waiting(tmp.path(), 5000ms);
  release.join();
  EXPECT_TRUE(waiting.held());
  // Another folder's lock is no obstacle.
  fs::create_directory(tmp.path() / L"autre");
  EXPECT_TRUE(Guard(tmp.path() / L"autre", 0ms).held());
}

TEST(WinFileLock, UnusableLockFileBlocksNobody) {
  wintest::TempDir tmp;
  fs::create_directory(tmp.path() / L"dossier.lock");  // a folder where the lock file should be
  const Guard g(Guard::OnFile{}, tmp.path() / L"dossier.lock", 100ms);
  EXPECT_FALSE(g.held());
  EXPECT_FALSE(g.busy());
  const Guard missing(tmp.path() / L"absent", 100ms);
  EXPECT_FALSE(missing.held());
  EXPECT_FALSE(missing.busy());
}

TEST(WinFileLock, TunnelOperationsWaitForEachOther) {
  wintest::TempDir tmp;
  const AppData appdata(tmp.path());
  Config cfg(tmp.path() / L"config.json");
  // Should the lock let it through, no tool is really run.
  process::detail::set_runner_hook([](const process::detail::RunCall&) {
    return CommandResult{-1, "", "refusé par le test"};
  });
  wireguard::detail::set_lock_wait_for_tests(150ms);
  {
    const wireguard::detail::TunnelLock other(cfg.interface_name());
    ASSERT_TRUE(other.acquired());
    const auto r = wireguard::connect(cfg);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Une autre opération est en cours sur le tunnel " + cfg.interface_name() +
                             " (fenêtre ou obrelinctl). Réessayez quand elle sera terminée.");
  }
  wireguard::detail::set_lock_wait_for_tests(std::nullopt);
  process::detail::set_runner_hook({});
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / L"Obrelin" / ("." + cfg.interface_name() + ".lock")));
}

TEST(WinAtomicFile, ReplaceAndReadInAFolderNamedBeyondAscii) {
  wintest::TempDir tmp;
  // Latin and beyond the ANSI code page: both must reach the file system intact.
  const fs::path dir = tmp.path() / L"H\u00e9l\u00e8ne \u0141ukasz";
  fs::create_directory(dir);
  const fs::path file = dir / L"config.json";
  EXPECT_FALSE(atomic_file::replace(file, "premier\n").has_value());
  EXPECT_FALSE(atomic_file::replace(file, "second\n").has_value());  // over an existing file
  EXPECT_EQ(atomic_file::read_own(file), std::optional<std::string>("second\n"));
  // Nothing left beside it: the temporary file was renamed into place.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(atomic_file::read_own(dir).has_value());
  EXPECT_FALSE(atomic_file::read_own(dir / L"absent").has_value());
}

TEST(WinConfigDir, FollowsAppDataWhateverItsCharacters) {
  wintest::TempDir tmp;
  const fs::path base = tmp.path() / L"\u0141ukasz \u00e9t\u00e9";
  fs::create_directory(base);
  const AppData appdata(base);
  EXPECT_EQ(platform_utils::get_config_dir(), base / L"Obrelin");
  EXPECT_TRUE(fs::is_directory(base / L"Obrelin"));
}

}  // namespace
}  // namespace obrelin
