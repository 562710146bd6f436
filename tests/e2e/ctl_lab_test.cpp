// obrelinctl against the lab, from inside the client namespace: the real
// binary, its exit codes and its --json documents, through one connection
// from quarantine to open access and back down.
//
// The program runs with HOME on a copy of the lab's client home, so the
// journal and history it writes are the test's to read and the lab's own home
// stays as it was. wg-quick hands the tunnel's DNS to resolvconf, which this
// machine lacks: a stand-in that accepts everything comes first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lab_env.h"
#include "app/utils/process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace obrelin;
using obrelin::testing::capture;
using obrelin::testing::read_file;
using obrelin::testing::TempDir;
using obrelin::testing::write_file;
using obrelin::testing::write_script;
using Json = nlohmann::ordered_json;

namespace {

using obrelin::testing::read_lab_env;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class CtlLab : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env_file = std::getenv("OBRELIN_LAB_ENV");
    if (env_file == nullptr) GTEST_SKIP() << "pas de lab (lancer par in_lab.sh client)";
    lab_ = read_lab_env(env_file);
    iface_ = lab_["LAB_WG_CLIENT_IF"];
    ASSERT_FALSE(fs::exists("/sys/class/net/" + iface_)) << "le tunnel du lab est déjà monté";

    conf_ = "/etc/wireguard/" + iface_ + ".conf";
    saved_conf_ = read_file(conf_);
    config_text_ = read_file(std::string(std::getenv("HOME")) + "/.obrelin/config.json");
    write_file(home_ / ".obrelin/config.json", config_text_);
    fs::permissions(home_ / ".obrelin", fs::perms::owner_all);
    write_script(bin_ / "resolvconf", obrelin::testing::RESOLVCONF_STANDIN);

    env_ = process::current_env();
    env_["HOME"] = home_.path().string();
    env_["PATH"] = (bin_ / "").string() + ":" + env_["PATH"];
  }

  void TearDown() override {
    if (iface_.empty()) return;
    if (fs::exists("/sys/class/net/" + iface_)) sh("wg-quick down " + iface_ + " >/dev/null 2>&1");
    if (!saved_conf_.empty()) {
      write_file(conf_, saved_conf_);
      fs::permissions(conf_, fs::perms::owner_read | fs::perms::owner_write);
    }
    sh(lab_sh() + " revoke >/dev/null");
    sh(lab_sh() + " mode duration_s " + lab_["LAB_ACCESS_DURATION"] + " >/dev/null");
  }

  std::string lab_sh() const { return std::string(OBRELIN_SOURCE_DIR) + "/lab/lab.sh"; }

  CommandResult ctl(const Argv& args, int timeout_s = 90) {
    Argv argv{OBRELINCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run_command(argv, timeout_s, env_);
  }
  // --json: the exit code and the document, which must parse.
  std::pair<int, Json> ctl_json(Argv args, int timeout_s = 90) {
    args.insert(args.begin(), "--json");
    const auto r = ctl(args, timeout_s);
    Json doc = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out << "\n" << r.err;
    return {r.code, doc};
  }

  Json read_json(const std::string& name) {
    return Json::parse(read_file(home_ / (".obrelin/" + name)), nullptr, false);
  }

  std::map<std::string, std::string> lab_;
  std::string iface_;
  std::string conf_;
  std::string saved_conf_;
  std::string config_text_;
  TempDir home_;
  TempDir bin_;
  Environment env_;
};

TEST_F(CtlLab, FromQuarantineToOpenAccessAndBackDown) {
  // A bad sub-command: usage on stderr, nothing a script could parse.
  const auto bad = ctl({"frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("sous-commande inconnue"), std::string::npos);

  // Down.
  const auto down_text = ctl({"status"});
  EXPECT_EQ(down_text.code, 1);
  EXPECT_EQ(down_text.out.rfind("● Déconnecté", 0), 0u) << down_text.out;
  auto [rc, doc] = ctl_json({"status"});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(doc["interface"], iface_);
  std::tie(rc, doc) = ctl_json({"access"});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(doc["state"], "tunnel_down");

  // The handshake probe needs no tunnel.
  std::tie(rc, doc) = ctl_json({"probe"});
  EXPECT_EQ(rc, 0) << doc.dump();
  EXPECT_EQ(doc["code"], "ok");
  EXPECT_EQ(doc["ok"], true);

  // Up, as the window's button: a session and the journal.
  std::tie(rc, doc) = ctl_json({"connect"}, 150);
  ASSERT_EQ(rc, 0) << doc.dump();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["already_connected"], false);
  ASSERT_TRUE(doc["session_id"].is_number()) << doc.dump();
  const auto session_id = doc["session_id"].get<long long>();
  auto sessions = read_json("sessions.json");
  ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
  EXPECT_EQ(sessions[0]["id"], session_id);
  EXPECT_EQ(sessions[0]["server"], lab_["LAB_SERVER_VETH4"]);
  EXPECT_TRUE(sessions[0]["end"].is_null());
  auto events = read_json("events.json");
  ASSERT_TRUE(events.is_array() && !events.empty()) << events.dump();
  EXPECT_EQ(events[0]["kind"], "success");
  EXPECT_EQ(events[0]["msg"], "Connexion établie → " + lab_["LAB_SERVER_VETH4"]);

  // Up: the keepalive brings a handshake within moments.
  for (int i = 0; i < 50; ++i) {
    std::tie(rc, doc) = ctl_json({"status"});
    if (doc["handshake_age_s"].is_number() && doc["handshake_age_s"].get<long long>() >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(doc["connected"], true);
  EXPECT_TRUE(doc["rx_bytes"].is_number()) << doc.dump();
  EXPECT_GE(doc["handshake_age_s"].get<long long>(), 0) << doc.dump();
  const auto up_text = ctl({"status"});
  EXPECT_EQ(up_text.code, 0);
  EXPECT_NE(up_text.out.find("Interface : " + iface_), std::string::npos) << up_text.out;
  EXPECT_NE(up_text.out.find("Handshake : "), std::string::npos) << up_text.out;

  // Quarantine until a code is accepted.
  ASSERT_EQ(sh(lab_sh() + " revoke >/dev/null"), 0);
  std::tie(rc, doc) = ctl_json({"access"});
  EXPECT_EQ(rc, 1) << doc.dump();
  EXPECT_EQ(doc["state"], "quarantine");
  EXPECT_EQ(doc["authoritative"], true);
  EXPECT_EQ(doc["enrolled"], true);

  ASSERT_EQ(sh(lab_sh() + " mode duration_s 120 >/dev/null"), 0);
  std::istringstream words(capture(lab_sh() + " code"));
  std::string addr, name, code;
  words >> addr >> name >> code;
  ASSERT_EQ(code.size(), 6u);
  // Typed as people read it off an authenticator.
  const auto accepted = ctl({"code", code.substr(0, 3) + " " + code.substr(3)});
  EXPECT_EQ(accepted.code, 0) << accepted.out << accepted.err;
  EXPECT_EQ(accepted.out.rfind("Accès réseau ouvert jusqu'à ", 0), 0u) << accepted.out;

  std::tie(rc, doc) = ctl_json({"access"});
  EXPECT_EQ(rc, 0) << doc.dump();
  EXPECT_EQ(doc["state"], "open");
  EXPECT_EQ(doc["open"], true);
  EXPECT_TRUE(doc["access_until"].is_string());
  EXPECT_GT(doc["remaining_s"].get<long long>(), 60);

  // A healthy tunnel with access open: nothing blocks, and names go through
  // the tunnel's resolver.
  std::tie(rc, doc) = ctl_json({"diagnose"}, 120);
  EXPECT_EQ(rc, 0) << doc.dump(2);
  EXPECT_TRUE(doc["blocking"].is_null());
  EXPECT_NE(doc["verdict"], "fail");
  ASSERT_TRUE(doc["steps"].is_array() && !doc["steps"].empty());
  EXPECT_EQ(doc["steps"].back()["state"], "ok") << doc.dump(2);
  std::tie(rc, doc) = ctl_json({"dns-leak"});
  EXPECT_EQ(rc, 0) << doc.dump();
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["expected"], lab_["LAB_RESOLVER"]);

  // The lab publishes a newer version inside the tunnel.
  std::tie(rc, doc) = ctl_json({"check-update"});
  EXPECT_EQ(rc, 0) << doc.dump();
  EXPECT_EQ(doc["update_available"], true);
  EXPECT_TRUE(doc["sha256"].is_string());

  // Down: the session closes with the interface's counters.
  std::tie(rc, doc) = ctl_json({"disconnect"}, 120);
  EXPECT_EQ(rc, 0) << doc.dump();
  EXPECT_EQ(doc["session_id"], session_id);
  EXPECT_GT(doc["rx_bytes"].get<long long>(), 0);
  sessions = read_json("sessions.json");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0]["end"].is_string()) << sessions.dump();
  EXPECT_EQ(sessions[0]["rx"], doc["rx_bytes"]);
  // The namespace's own resolv.conf names the tunnel's resolver, which is
  // out of reach once the tunnel is down: the DNS check after the stop sees
  // a residue it cannot remove (resolvconf is a stand-in here) and says so,
  // after the stop itself, as the window journals it.
  events = read_json("events.json");
  ASSERT_GE(events.size(), 3u);
  const auto& stop = events[events.size() - 2];
  EXPECT_EQ(stop["kind"], "warning");
  EXPECT_EQ(stop["msg"], "Tunnel WireGuard désactivé");
  ASSERT_TRUE(doc["dns_repair"].is_object()) << doc.dump();
  EXPECT_EQ(doc["dns_repair"]["repaired"], false);
  EXPECT_EQ(events.back()["kind"], "error");
  EXPECT_EQ(events.back()["msg"], doc["dns_repair"]["message"]);

  EXPECT_EQ(ctl({"status"}).code, 1);
  std::tie(rc, doc) = ctl_json({"access"});
  EXPECT_EQ(doc["state"], "tunnel_down");

  // No residue to remove, and without the tunnel the lab's resolver is out
  // of reach: the repair says the network is at fault.
  std::tie(rc, doc) = ctl_json({"repair-dns"});
  EXPECT_EQ(rc, 1) << doc.dump();
  EXPECT_EQ(doc["actions"], Json::array());
  EXPECT_EQ(doc["resolution_works"], false);

  // All along the window's settings were only read.
  EXPECT_EQ(read_file(home_ / ".obrelin/config.json"), config_text_);
}

TEST_F(CtlLab, RefusedCodeAndWrongServerKeyFailWithTheirOwnExitCodes) {
  ASSERT_EQ(ctl({"connect"}, 150).code, 0);
  ASSERT_EQ(sh(lab_sh() + " revoke >/dev/null"), 0);
  // One code in a million is the valid one: take the current one and change it.
  std::istringstream words(capture(lab_sh() + " code"));
  std::string addr, name, code;
  words >> addr >> name >> code;
  ASSERT_EQ(code.size(), 6u);
  code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
  auto [rc, doc] = ctl_json({"code", code});
  EXPECT_EQ(rc, 1) << doc.dump();
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["authoritative"], true);
  EXPECT_FALSE(doc["message"].get<std::string>().empty());
  ASSERT_EQ(ctl({"disconnect"}, 120).code, 0);

  ASSERT_EQ(sh(lab_sh() + " fault server-key on >/dev/null"), 0);
  std::tie(rc, doc) = ctl_json({"probe"}, 120);
  sh(lab_sh() + " fault server-key off >/dev/null");
  EXPECT_EQ(rc, 1) << doc.dump();
  EXPECT_NE(doc["code"], "ok");
  EXPECT_EQ(doc["ok"], false);
}

// Two connections started together used to race each other into wg-quick's
// "already exists" and leave the tunnel down. With the tunnel lock the second
// waits for the first, then finds the tunnel up.
TEST_F(CtlLab, TwoConnectsAtOnceLeaveTheTunnelUp) {
  for (int round = 0; round < 3; ++round) {
    CommandResult first, second;
    std::thread a([&] { first = ctl({"connect"}, 150); });
    std::thread b([&] { second = ctl({"connect"}, 150); });
    a.join();
    b.join();
    EXPECT_EQ(first.code, 0) << round << ": " << first.out << first.err;
    EXPECT_EQ(second.code, 0) << round << ": " << second.out << second.err;
    const bool one_started = first.out.rfind("Connexion établie", 0) == 0;
    const bool other_started = second.out.rfind("Connexion établie", 0) == 0;
    EXPECT_NE(one_started, other_started) << "exactly one brings it up: " << first.out << " / " << second.out;
    const auto sessions = read_json("sessions.json");
    ASSERT_TRUE(sessions.is_array());
    EXPECT_EQ(sessions.size(), static_cast<size_t>(round + 1)) << "one history session per tunnel brought up";
    EXPECT_EQ(ctl({"status"}).code, 0) << round;
    // Two disconnects together: one takes it down, the other finds it down.
    std::thread c([&] { first = ctl({"disconnect"}, 120); });
    std::thread d([&] { second = ctl({"disconnect"}, 120); });
    c.join();
    d.join();
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_FALSE(fs::exists("/sys/class/net/" + iface_)) << round;
  }
}

// The probe's initiation makes the server send to the probe's port; the
// datagram sent through the tunnel right after brings it back, so traffic
// from the server reaches the client at once.
TEST_F(CtlLab, ProbeWithTheTunnelUpLeavesItWorking) {
  ASSERT_EQ(ctl({"connect"}, 150).code, 0);
  const std::string ping_from_server =
      "ip netns exec " + lab_["LAB_NS_SERVER"] + " ping -c 1 -W 2 " + lab_["LAB_CLIENT_TUN"] + " >/dev/null 2>&1";
  // A first handshake, so the server knows the tunnel's endpoint.
  int ok = 1;
  for (int i = 0; i < 20 && ok != 0; ++i) ok = sh(ping_from_server);
  ASSERT_EQ(ok, 0) << "le serveur ne joint pas le client avant la sonde";
  for (int round = 0; round < 3; ++round) {
    auto [rc, doc] = ctl_json({"probe"}, 60);
    EXPECT_EQ(rc, 0) << doc.dump();
    EXPECT_EQ(sh(ping_from_server), 0) << "round " << round << ": server to client lost after the probe";
  }
  // The diagnosis probes too, and must leave the tunnel as well.
  // (Its verdict depends on the access state, quarantine here: only the
  // tunnel afterwards matters.)
  ctl({"diagnose"}, 120);
  EXPECT_EQ(sh(ping_from_server), 0) << "server to client lost after the diagnosis";
  ASSERT_EQ(ctl({"disconnect"}, 120).code, 0);
}

// A configured name that belongs to some other link: reported down, left in
// place by every operation, and named in the message.
TEST_F(CtlLab, AForeignLinkUnderTheConfiguredNameIsLeftAlone) {
  const std::string veth = "obl" + iface_.substr(3, 6) + "fx";
  ASSERT_EQ(sh("ip link add " + veth + " type veth peer name " + veth + "p"), 0);
  ASSERT_EQ(sh("ip link set " + veth + " up"), 0);
  auto cfg = Json::parse(config_text_);
  cfg["wg"]["interface_name"] = veth;
  write_file(home_ / ".obrelin/config.json", cfg.dump(2));
  EXPECT_EQ(ctl({"status"}).code, 1);
  for (const auto& sub : {"connect", "disconnect", "repair-dns"}) {
    const auto r = ctl({sub}, 60);
    EXPECT_EQ(r.code, 1) << sub;
    EXPECT_NE(r.out.find("L'interface « " + veth + " » existe mais n'est pas un tunnel WireGuard"), std::string::npos)
        << sub << ": " << r.out;
    EXPECT_TRUE(fs::exists("/sys/class/net/" + veth)) << sub;
  }
  sh("ip link delete " + veth + " >/dev/null 2>&1");
}

}  // namespace
