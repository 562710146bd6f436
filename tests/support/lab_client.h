#pragma once
// What the window tests in the lab share: they start from the lab's client
// with its tunnel down and in quarantine, and leave it so, with the tunnel
// file and the server's access duration as they found them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lab_env.h"
#include "test_support.h"

namespace obrelin::testing {

class LabClientGuard {
 public:
  LabClientGuard() = default;
  LabClientGuard(const LabClientGuard&) = delete;
  LabClientGuard& operator=(const LabClientGuard&) = delete;

  // In SetUp, once the lab's settings are loaded: the tunnel must be down;
  // its file is kept, access revoked, and the access duration set to
  // `duration_s` for the test.
  ::testing::AssertionResult begin(const LabEnv& lab, int duration_s = 600) {
    lab_ = lab;
    iface_ = lab_["LAB_WG_CLIENT_IF"];
    if (std::filesystem::exists("/sys/class/net/" + iface_))
      return ::testing::AssertionFailure() << "le tunnel du lab est déjà monté";
    conf_ = "/etc/wireguard/" + iface_ + ".conf";
    saved_conf_ = read_file(conf_);
    lab_sh("revoke");
    lab_sh("mode duration_s " + std::to_string(duration_s));
    return ::testing::AssertionSuccess();
  }

  ~LabClientGuard() {
    if (iface_.empty()) return;
    if (std::filesystem::exists("/sys/class/net/" + iface_)) run("wg-quick down " + iface_ + " >/dev/null 2>&1");
    if (!saved_conf_.empty()) {
      write_file(conf_, saved_conf_);
      std::filesystem::permissions(conf_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    lab_sh("revoke");
    lab_sh("mode duration_s " + lab_["LAB_ACCESS_DURATION"]);
  }

  const std::string& iface() const { return iface_; }
  static std::string lab_script() { return std::string(OBRELIN_SOURCE_DIR) + "/lab/lab.sh"; }

  // The home the test was started in holds the lab's client sheet; a test
  // moves to a home of its own (HOME and XDG_CONFIG_HOME) with a resolvconf
  // stand-in first on PATH, for the rest of the process.
  static void use_own_home(const std::filesystem::path& home, const std::filesystem::path& bin) {
    write_script(bin / "resolvconf", RESOLVCONF_STANDIN);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

 private:
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }
  void lab_sh(const std::string& args) const { run(lab_script() + " " + args + " >/dev/null 2>&1"); }

  LabEnv lab_;
  std::string iface_;
  std::filesystem::path conf_;
  std::string saved_conf_;
};

}  // namespace obrelin::testing
