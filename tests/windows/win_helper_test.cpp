// The helper service: its checks of every request, its pipe's security
// descriptor, and its pipe server over a real named pipe.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>
// clang-format on

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/utils/process.h"
#include "app/utils/win32_api.h"
#include "helper/helper_core.h"
#include "helper/helper_pipe.h"
#include "helper/helper_system.h"
#include "win_support.h"

namespace obrelin {
namespace {

namespace fs = std::filesystem;
using helper::Context;
using helper::handle_request;

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / L"obn0.conf") << "[Interface]\n";
    std::ofstream(tmp_.path() / L"obn0.conf") << "[Interface]\n";
    process::detail::set_runner_hook([this](const process::detail::RunCall& call) {
      std::lock_guard lock(mutex_);
      calls_.push_back(call.args);
      return CommandResult{0, "fait", ""};
    });
  }
  void TearDown() override { process::detail::set_runner_hook({}); }

  fs::path config_dir() const { return tmp_.path() / L"Obrelin"; }
  Context context(std::string update_server = {}) {
    Context ctx;
    ctx.settings.update_server = std::move(update_server);
    ctx.caller.config_dir = config_dir();
    ctx.update = [this](const std::string& server) {
      update_servers_.push_back(server);
      return std::string("Mise à jour installée");
    };
    return ctx;
  }
  std::vector<Argv> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  wintest::TempDir tmp_;
  std::mutex mutex_;
  std::vector<Argv> calls_;
  std::vector<std::string> update_servers_;
};

TEST_F(HelperTest, RequestsForAnotherTunnelAreRefusedAndRunNothing) {
  const std::string conf = win32::narrow((config_dir() / L"obn0.conf").wstring());
  const std::vector<Json> requests = {
      {{"cmd", "get_status"}, {"name", "autre"}},
      {{"cmd", "install_tunnel"}, {"config_path", conf}, {"name", "autre"}},
      {{"cmd", "uninstall_tunnel"}, {"name", "WireGuard"}},
      {{"cmd", "start_tunnel_service"}, {"name", "obn0 & calc"}},
      {{"cmd", "stop_tunnel_service"}, {"name", ""}},
      {{"cmd", "clear_split_dns"}, {"rule_name", "Obrelin-SplitDNS-autre"}},
      {{"cmd", "inconnue"}},
      Json::array({1, 2}),
  };
  for (const auto& r : requests) {
    const Json reply = handle_request(r, context());
    EXPECT_EQ(reply["ok"], false) << r.dump();
    EXPECT_FALSE(reply["message"].get<std::string>().empty()) << r.dump();
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(HelperTest, ConfigurationComesOnlyFromTheCallersOwnFolder) {
  struct Case {
    const char* name;
    fs::path path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"own_file", config_dir() / L"obn0.conf", true},
      {"other_folder", tmp_.path() / L"obn0.conf", false},
      {"climbing_out", config_dir() / L".." / L"obn0.conf", false},
      {"other_name", config_dir() / L"autre.conf", false},
      {"system_file", fs::path(L"C:\\Windows\\win.ini"), false},
      {"relative", fs::path(L"obn0.conf"), false},
      {"missing", config_dir() / L"sub" / L"obn0.conf", false},
  };
  for (const auto& c : cases) {
    calls_.clear();
    const Json reply = handle_request(
        {{"cmd", "install_tunnel"}, {"config_path", win32::narrow(c.path.wstring())}, {"name", "obn0"}}, context());
    EXPECT_EQ(reply["ok"], c.ok) << c.name;
    EXPECT_EQ(calls().size(), c.ok ? 1u : 0u) << c.name;
  }
  // No configuration folder known for the caller: nothing is accepted.
  auto ctx = context();
  ctx.caller.config_dir.clear();
  EXPECT_EQ(handle_request({{"cmd", "install_tunnel"},
                            {"config_path", win32::narrow((config_dir() / L"obn0.conf").wstring())},
                            {"name", "obn0"}},
                           ctx)["ok"],
            false);
}

TEST_F(HelperTest, OwnTunnelRequestsRunTheirCommands) {
  EXPECT_EQ(handle_request({{"cmd", "get_status"}, {"name", "obn0"}, {"latest_handshakes", true}}, context()),
            (Json{{"ok", true}, {"message", "fait"}}));
  handle_request({{"cmd", "start_tunnel_service"}, {"name", "obn0"}}, context());
  handle_request({{"cmd", "stop_tunnel_service"}, {"name", "obn0"}}, context());
  const auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(Argv(c[0].begin() + 1, c[0].end()), (Argv{"show", "obn0", "latest-handshakes"}));
  EXPECT_EQ(c[1], (Argv{"sc.exe", "start", "WireGuardTunnel$obn0"}));
  EXPECT_EQ(c[2], (Argv{"sc.exe", "stop", "WireGuardTunnel$obn0"}));
}

TEST_F(HelperTest, SplitDnsAcceptsOnlyAnAddressAndDomainNames) {
  auto request = [](Json server, Json domains) {
    return Json{{"cmd", "set_split_dns"},
                {"server", std::move(server)},
                {"domains", std::move(domains)},
                {"rule_name", "Obrelin-SplitDNS-obn0"}};
  };
  EXPECT_EQ(handle_request(request("10.8.0.1", {"corp.example", ".lan"}), context())["ok"], true);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0][0], "powershell");
  const std::vector<Json> refused = {
      request("10.8.0.1'; Remove-Item C:\\ -Recurse; '", {"corp.example"}),
      request("10.8.0.1", {"corp.example'; calc; '"}),
      request("10.8.0.1", Json::array()),
      request("10.8.0.1", {42}),
      request(Json(nullptr), {"corp.example"}),
  };
  for (const auto& r : refused) EXPECT_EQ(handle_request(r, context())["ok"], false) << r.dump();
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(HelperTest, UpdateUsesOnlyTheAdministratorsServer) {
  const Json request = {{"cmd", "apply_update"}, {"api_base", "http://attaquant.example:8000"}};
  const Json refused = handle_request(request, context());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(update_servers_.empty());

  const Json done = handle_request(request, context("http://10.8.0.1:8000"));
  EXPECT_EQ(done, (Json{{"ok", true}, {"message", "Mise à jour installée"}}));
  EXPECT_EQ(update_servers_, (std::vector<std::string>{"http://10.8.0.1:8000"}));
}

TEST_F(HelperTest, SettingsFileIsReadWithDefaults) {
  EXPECT_EQ(helper::load_settings(tmp_.path() / L"absent.json").tunnel_name, "obn0");
  std::ofstream(tmp_.path() / L"helper.json")
      << R"({"tunnel_name": "bureau", "update_server": "http://10.8.0.1:8000"})";
  const auto s = helper::load_settings(tmp_.path() / L"helper.json");
  EXPECT_EQ(s.tunnel_name, "bureau");
  EXPECT_EQ(s.update_server, "http://10.8.0.1:8000");
  std::ofstream(tmp_.path() / L"bad.json") << R"({"tunnel_name": "a b & c"})";
  EXPECT_EQ(helper::load_settings(tmp_.path() / L"bad.json").tunnel_name, "obn0");
}

// The pipe's descriptor: full control for SYSTEM and administrators; read and
// write for interactive users without the right to create an instance; no
// one else.
TEST(HelperPipeSecurity, DescriptorGrantsWhatItShould) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(helper::PIPE_SDDL, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing inherited

  ASSERT_EQ(dacl->AceCount, 3);
  const WELL_KNOWN_SID_TYPE who[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinInteractiveSid};
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(::IsWellKnownSid(reinterpret_cast<PSID>(&allowed->SidStart), who[i])) << i;
    if (i < 2) {
      EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL)) << i;
    } else {
      EXPECT_EQ(allowed->Mask & FILE_CREATE_PIPE_INSTANCE, 0u);
      EXPECT_EQ(allowed->Mask & (FILE_READ_DATA | FILE_WRITE_DATA),
                static_cast<ACCESS_MASK>(FILE_READ_DATA | FILE_WRITE_DATA));
      EXPECT_EQ(allowed->Mask & (WRITE_DAC | WRITE_OWNER | DELETE), 0u);
    }
  }
  ::LocalFree(sd);
}

class PipeServerTest : public HelperTest {
 protected:
  void start(const std::wstring& name) {
    name_ = name;
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    server_ = std::thread([this] {
      served_ = helper::serve_pipe(
          name_, [this](const helper::Caller&) { return context(); }, stop_);
    });
    // The first instance exists once a client can wait for it.
    for (int i = 0; i < 100 && !::WaitNamedPipeW(name_.c_str(), 50); ++i) ::Sleep(20);
  }
  void TearDown() override {
    if (server_.joinable()) {
      ::SetEvent(stop_);
      server_.join();
    }
    if (stop_ != nullptr) ::CloseHandle(stop_);
    HelperTest::TearDown();
  }
  std::optional<Json> ask(const std::string& line) {
    const auto r = win32::api().pipe_transact_bounded(win32::narrow(name_), line, 2000, 10000);
    if (!r) return std::nullopt;
    return helper_ipc::detail::decode_reply(*r);
  }

  std::wstring name_;
  HANDLE stop_ = nullptr;
  std::thread server_;
  bool served_ = false;
};

TEST_F(PipeServerTest, AnswersOneRequestPerConnection) {
  start(L"\\\\.\\pipe\\obrelin-helper-test-" + std::to_wstring(::GetCurrentProcessId()));
  const auto ok = ask(helper_ipc::detail::encode_request({{"cmd", "get_status"}, {"name", "obn0"}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_EQ((*ok)["message"], "fait");
  const auto refused = ask(helper_ipc::detail::encode_request({{"cmd", "get_status"}, {"name", "autre"}}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["ok"], false);
  const auto garbage = ask("pas du json\n");
  ASSERT_TRUE(garbage.has_value());
  EXPECT_EQ((*garbage)["ok"], false);
  // A request past the size bound gets no answer at all.
  EXPECT_FALSE(ask(std::string(helper::MAX_REQUEST_BYTES + 4096, 'x') + "\n").has_value());
  ::SetEvent(stop_);
  server_.join();
  EXPECT_TRUE(served_);
}

TEST_F(PipeServerTest, RefusesToServeANameSomeoneElseHolds) {
  const std::wstring name = L"\\\\.\\pipe\\obrelin-helper-squat-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE squatter = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096,
                                       4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  // Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE; Windows does.
  if (wintest::under_wine()) {
    ::CloseHandle(squatter);
    GTEST_SKIP() << "Wine lets a second server create the first instance";
  }
  HANDLE stop = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_FALSE(helper::serve_pipe(
      name, [this](const helper::Caller&) { return context(); }, stop));
  ::CloseHandle(stop);
  ::CloseHandle(squatter);
}

// The service's update folder: only SYSTEM and administrators, nothing
// inherited from a folder users may write.
TEST(HelperSystem, PrivateFolderHasOnlyTheServicesDescriptor) {
  // The descriptor itself: owned by SYSTEM, protected, two grants.
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(helper::PRIVATE_FOLDER_SDDL, SDDL_REVISION_1,
                                                                     &wanted, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(wanted, &control, &revision);
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  ::GetSecurityDescriptorOwner(wanted, &owner, &defaulted);
  EXPECT_TRUE(::IsWellKnownSid(owner, WinLocalSystemSid));
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 2);
  ::LocalFree(wanted);

  wintest::TempDir tmp;
  const fs::path dir = tmp.path() / L"updates";
  const auto descriptor = [&] {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL got = nullptr;
    EXPECT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got,
                                      nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr);
    const std::wstring out = text != nullptr ? text : L"";
    ::LocalFree(text);
    ::LocalFree(sd);
    return out;
  };
  helper::ensure_private_folder(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  if (!wintest::under_wine()) {
    EXPECT_EQ(descriptor(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }
  // Made by someone else first, with a descriptor of theirs: put back.
  fs::remove(dir);
  ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
  EXPECT_NO_THROW(helper::ensure_private_folder(dir));
  if (!wintest::under_wine()) {
    EXPECT_EQ(descriptor(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }

  const fs::path file = tmp.path() / L"fichier";
  std::ofstream(file) << "x";
  EXPECT_THROW(helper::ensure_private_folder(file), std::runtime_error);
}

TEST(HelperSystem, SettingsCountOnlyWhenAdministratorsOwnThem) {
  wintest::TempDir tmp;
  const fs::path file = tmp.path() / L"helper.json";
  EXPECT_FALSE(helper::owned_by_administrators(file)) << "absent";
  EXPECT_FALSE(helper::owned_by_administrators(tmp.path())) << "a folder";
  std::ofstream(file) << "{}";
  if (wintest::under_wine()) {
    // Wine reports the Unix owner, the user, whatever is set.
    EXPECT_FALSE(helper::owned_by_administrators(file)) << "written by a user";
    GTEST_SKIP() << "Wine keeps no owner on files";
  }
  const auto set_owner = [&](WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(type, nullptr, sid, &size)) return false;
    return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid,
                                   nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  };
  if (set_owner(WinBuiltinUsersSid)) {
    EXPECT_FALSE(helper::owned_by_administrators(file)) << "owned by the users";
  }
  ASSERT_TRUE(set_owner(WinBuiltinAdministratorsSid));
  EXPECT_TRUE(helper::owned_by_administrators(file));
  ASSERT_TRUE(set_owner(WinLocalSystemSid));
  EXPECT_TRUE(helper::owned_by_administrators(file));
}

TEST(HelperSystem, InstallerStartsAloneWithItsArguments) {
  wintest::TempDir tmp;
  const fs::path marker = tmp.path() / L"lance.txt";
  helper::start_detached({wintest::child_exe(), "touch", win32::narrow(marker.wstring()), "installe", "/S"});
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) ::Sleep(50);
  ::Sleep(100);
  std::ifstream in(marker, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "installe /S");
  EXPECT_THROW(helper::start_detached({win32::narrow((tmp.path() / L"absent.exe").wstring())}), std::runtime_error);
}

}  // namespace
}  // namespace obrelin
