// Runs inside the lab's client namespace: the access client and the updater
// against the lab's access server, with its real nft quarantine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/updater.h"
#include "app/core/vpn_session.h"
#include "app/utils/process.h"
#include "lab_env.h"
#include "test_support.h"

namespace obrelin {
namespace {

using namespace std::chrono_literals;

class LabAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    OBRELIN_LOAD_LAB_ENV_OR_SKIP(lab_);
    const auto up = process::run_command({"wg-quick", "up", lab_["LAB_WG_CLIENT_IF"]}, 60);
    ASSERT_EQ(up.code, 0) << up.err;
  }
  void TearDown() override {
    if (!lab_.empty()) process::run_command({"wg-quick", "down", lab_["LAB_WG_CLIENT_IF"]}, 60);
  }
  Config config() const { return Config(lab_.at("LAB_CLIENT_CONFIG")); }
  // The server's current code for our address, as its own tool prints it.
  std::string current_code() {
    const auto r = process::run_command(
        {lab_["LAB_SERVER_BIN"], "code", "--peers", lab_["LAB_PEERS_FILE"], lab_["LAB_CLIENT_TUN"]});
    std::istringstream words(r.out);
    std::string address, name, code;
    words >> address >> name >> code;
    return code;
  }
  std::map<std::string, std::string> lab_;
};

TEST_F(LabAccess, QuarantineThenCodeThenOpenAccess) {
  Config cfg = config();
  ASSERT_EQ(vpn_session::api_base_url(cfg), lab_["LAB_API_URL"]);

  const auto closed = vpn_session::session_status(cfg);
  EXPECT_FALSE(closed.ok) << closed.message;
  EXPECT_TRUE(closed.authoritative);
  EXPECT_TRUE(closed.enrolled);
  EXPECT_TRUE(vpn_session::detail::routed_through_tunnel(cfg, lab_["LAB_RESOLVER"]));
  EXPECT_FALSE(vpn_session::remote_network_reachable(cfg)) << "quarantine filters the resolver";

  // A code is good once per 30-s step: another test may have used this one.
  auto opened = vpn_session::authenticate(cfg, current_code());
  if (!opened.ok && opened.authoritative) {
    std::this_thread::sleep_for(31s);
    opened = vpn_session::authenticate(cfg, current_code());
  }
  ASSERT_TRUE(opened.ok) << opened.message;
  EXPECT_TRUE(opened.access_until.has_value());
  EXPECT_NE(opened.message.find("Accès réseau ouvert jusqu'à "), std::string::npos);
  EXPECT_TRUE(vpn_session::remote_network_reachable(cfg)) << "the resolver answers once access is open";
  const auto status = vpn_session::session_status(cfg);
  EXPECT_TRUE(status.ok) << status.message;
  EXPECT_EQ(status.access_until, opened.access_until);

  const auto refused = vpn_session::authenticate(cfg, "000000");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.authoritative);
}

TEST_F(LabAccess, PublishedUpdateDownloadsVerified) {
  Config cfg = config();
  const auto update = updater::check(cfg, "0.13.0");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->key, "linux-x86_64");
  EXPECT_FALSE(updater::check(cfg, update->version).has_value()) << "same version";

  testing::TempDir dest;
  std::int64_t last = 0;
  const auto file = updater::download(
      cfg, *update, [&](std::int64_t r, std::int64_t) { last = r; }, dest.path());
  EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(update->size));
  EXPECT_EQ(last, update->size);
}

// The lab signs what it publishes with a key of its own: a client that pins
// that key takes the update, one that pins another refuses it.
TEST_F(LabAccess, PublishedUpdateIsSignedWithTheLabsKey) {
  Config cfg = config();
  ASSERT_FALSE(lab_["LAB_UPDATE_PUBKEY"].empty());
  struct Unpin {
    ~Unpin() { updater::detail::set_pinned_key_for_tests(std::nullopt); }
  } unpin;

  updater::detail::set_pinned_key_for_tests(lab_["LAB_UPDATE_PUBKEY"]);
  const auto update = updater::check(cfg, "0.13.0");
  ASSERT_TRUE(update.has_value());
  testing::TempDir dest;
  EXPECT_EQ(std::filesystem::file_size(updater::download(cfg, *update, {}, dest.path())),
            static_cast<std::uintmax_t>(update->size));

  updater::detail::set_pinned_key_for_tests("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  const auto outcome = updater::check_outcome(cfg, "0.13.0");
  EXPECT_FALSE(outcome.update.has_value());
  EXPECT_NE(outcome.refused.find("ne correspond pas à la clé de l'éditeur"), std::string::npos) << outcome.refused;
  EXPECT_THROW(updater::download(cfg, *update, {}, dest.path()), updater::UpdateError);
}

}  // namespace
}  // namespace obrelin
