/*
 * Exercises the DNS helpers at two levels: text parsers called directly on literal input, and
 * system-facing functions run against a temporary directory tree, a private PATH and a scripted
 * command runner. A fixture test places files and tools in the tree, sets what commands and
 * lookups answer, calls a dns function, then checks both the result and the commands recorded on
 * the way. The Windows tests reuse the same fixture with the OS switched. The lookup tests stand
 * apart: they pass their own lookup, install one, or use the real resolver.
 */
#include "app/core/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/utils/platform_utils.h"
#include "app/utils/process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace obrelin;
using obrelin::testing::ScopedEnv;
using obrelin::testing::TempDir;
using obrelin::testing::write_file;
using obrelin::testing::write_script;
using process::detail::RunCall;
using process::detail::RunKind;

namespace {

// ---- parsers ----

struct OrderCase {
  // Printed when a row fails, since the loop's expectation would not otherwise tell which case it
  // was.
  const char* name;
  const char* text;
  const char* expected;
};

// Several lines here end in a star, and the first of them, tun*, decides the prefix. The fixture
// tests write this same text as the order file, which is why they expect tun.obn0.
const char* kDebianOrder =
    "# interface-order(5)\n"
    "lo.inet6\nlo.inet\nlo.@(dnsmasq|pdnsd)\nlo.!(pdns|pdns-recursor)\nlo\n"
    "tun*\ntap*\nhso*\nem+([0-9])?(_+([0-9]))*\n";

TEST(DnsParsers, OrderFileGivesTheRegisteredName) {
  // A matching line loses its star and is joined to the interface name with a dot, so "  tap*  "
  // trims to tap* and gives tap.obn0. In the CRLF row the line would end in a carriage return
  // instead of a star if it were not trimmed.
  const OrderCase cases[] = {
      {"debian_default_gives_tun_prefix", kDebianOrder, "tun.obn0"},
      {"comment_ending_in_star_is_skipped", "# wg*\n\n  tap*  \n", "tap.obn0"},
      {"crlf_lines_are_trimmed", "lo\r\nwg*\r\n", "wg.obn0"},
      {"no_starred_line_keeps_the_name", "lo\neth0\n", "obn0"},
      {"empty_file_keeps_the_name", "", "obn0"},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::detail::rc_iface_from_order(c.text, "obn0"), c.expected) << c.name;
}

TEST(DnsParsers, ResolvConfNameservers) {
  const char* text =
      "# generated\nsearch lan\nnameserver 10.0.0.1\nnameserver\t192.168.1.1  # home\n"
      "nameserver\n  nameserver 10.0.0.1\noptions edns0\nnameservers 9.9.9.9\n";
  EXPECT_EQ(dns::detail::resolv_conf_nameservers(text), (std::vector<std::string>{"10.0.0.1", "192.168.1.1"}));
  EXPECT_TRUE(dns::detail::resolv_conf_nameservers("").empty());
}

TEST(DnsParsers, ResolvectlDnsLines) {
  const char* text =
      "Global: 1.1.1.1\n"
      "Link 2 (eth0): 192.168.1.1 fe80::1\n"
      "Link 3 (obn0):\n"
      "a line without separator 8.8.8.8\n"
      "Link 4 (wlan0): 192.168.1.1 2001:db8::53\n";
  EXPECT_EQ(dns::detail::parse_resolvectl_dns(text),
            (std::vector<std::string>{"1.1.1.1", "192.168.1.1", "fe80::1", "2001:db8::53"}));
}

struct IpconfigCase {
  const char* name;
  const char* text;
  // Duplicates are kept here, unlike in the resolv.conf and resolvectl parsers: an address used by
  // two adapters is expected twice.
  std::vector<std::string> expected;
};

TEST(DnsParsers, IpconfigAllBlocks) {
  const IpconfigCase cases[] = {
      {"english_two_adapters_each_listed",
       "Ethernet adapter Ethernet:\r\n\r\n"
       "   IPv4 Address. . . . . . . . . . . : 192.168.1.20(Preferred)\r\n"
       "   DNS Servers . . . . . . . . . . . : 192.168.1.1\r\n"
       "                                       2001:db8::53\r\n"
       "                                       fec0:0:0:ffff::1%1\r\n"
       "   NetBIOS over Tcpip. . . . . . . . : Enabled\r\n"
       "                                       10.9.9.9\r\n"
       "Unknown adapter obn0:\r\n\r\n"
       "   DNS Servers . . . . . . . . . . . : 10.0.0.53\r\n"
       "                                       192.168.1.1\r\n",
       {"192.168.1.1", "2001:db8::53", "10.0.0.53", "192.168.1.1"}},
      {"french_labels",
       "Carte Ethernet Ethernet :\r\n\r\n"
       "   Adresse IPv4. . . . . . . . . . . . . .: 192.168.1.20(préféré)\r\n"
       "   Serveurs DNS. . .  . . . . . . . . . . : 192.168.1.1\r\n"
       "                                       fe80::1\r\n"
       "   NetBIOS sur Tcpip. . . . . . . . . . . : Activé\r\n"
       "   Épreuve . . . . . . : 10.1.1.1\r\n",
       {"192.168.1.1", "fe80::1"}},
      {"block_runs_to_the_end_of_output",
       "   DNS Servers . . . . : 8.8.8.8\n                 8.8.4.4\n",
       {"8.8.8.8", "8.8.4.4"}},
      {"no_dns_label_gives_nothing", "   IPv4 Address. . . : 10.0.0.2\n   10.0.0.3\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::detail::parse_ipconfig_dns(c.text), c.expected) << c.name;
}

// ---- system seams ----

// A fake /sys, /run, /etc tree, a private PATH and a runner hook that records
// every command and answers from the test's script.
class DnsSystem : public ::testing::Test {
 protected:
  // Linux is forced so that its branches run on whatever host executes the tests. PATH holds only
  // the private bin directory, so a tool installed on the host is not found there and each test
  // decides which ones exist.
  void SetUp() override {
    platform_utils::detail::set_system_root(root_.path());
    platform_utils::detail::force_os(platform_utils::detail::Os::linux);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "sys/class/net");
    path_ = std::make_unique<ScopedEnv>("PATH", (root_ / "bin").string());
    // The call is recorded before it is answered, so a failing command still shows up in calls().
    // answer_ runs with mutex_ held and must not use calls() or privileged_calls(), which lock the
    // same mutex. Without a script every command succeeds with no output.
    process::detail::set_runner_hook([this](const RunCall& call) {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      return answer_ ? answer_(call) : CommandResult{0, "", ""};
    });
    // Counting the lookups lets a test prove that none took place. An empty optional stands for a
    // failed resolution.
    dns::detail::set_lookup_for_tests([this](const std::string& host) -> std::optional<std::vector<std::string>> {
      ++lookups_;
      if (resolves_.load()) return std::vector<std::string>{"192.0.2.1"};
      (void)host;
      return std::nullopt;
    });
  }
  // Both hooks capture this, so they must be cleared before the fixture is destroyed. The root and
  // the OS are reset too, so that later tests do not inherit them.
  void TearDown() override {
    process::detail::set_runner_hook({});
    dns::detail::set_lookup_for_tests({});
    platform_utils::detail::set_system_root({});
    platform_utils::detail::force_os(platform_utils::detail::Os::native);
  }

  // The script only has to be found on PATH; what the command returns is decided by answer_.
  void add_tool(const std::string& name) { write_script(root_ / "bin" / name, "exit 0\n"); }
  // The flags text is written as given, which lets tests supply malformed or empty values. Only
  // the DEVTYPE line in uevent marks the interface as WireGuard; its name plays no part.
  void add_iface(const std::string& name, const std::string& flags, bool wireguard) {
    write_file(root_ / "sys/class/net" / name / "flags", flags + "\n");
    write_file(root_ / "sys/class/net" / name / "uevent",
               std::string(wireguard ? "DEVTYPE=wireguard\n" : "") + "INTERFACE=" + name + "\n");
  }
  // Returns a copy made under the lock, so the caller can inspect it while further calls are
  // recorded.
  std::vector<RunCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Keeps the recorded order and drops plain calls. Tests use it to show that no elevated command
  // was requested, even where a plain cache flush may have run.
  std::vector<Argv> privileged_calls() {
    std::vector<Argv> out;
    for (const auto& c : calls())
      if (c.kind == RunKind::privileged) out.push_back(c.args);
    return out;
  }

  // Declared before path_ and therefore destroyed after it, so the directory outlives the PATH
  // override that points into it.
  TempDir root_;
  std::unique_ptr<ScopedEnv> path_;
  std::mutex mutex_;
  std::vector<RunCall> calls_;
  // Tests assign this without taking mutex_, so replace it only between dns calls, not while one
  // is running.
  std::function<CommandResult(const RunCall&)> answer_;
  // Atomic because a lookup can run on a different thread from the test that sets this.
  std::atomic<bool> resolves_{true};
  std::atomic<int> lookups_{0};
};

TEST_F(DnsSystem, ResolvconfEntryNameNeedsToolOrderFileAndNoLink) {
  EXPECT_EQ(dns::resolvconf_iface("obn0"), "obn0") << "no resolvconf on PATH";
  add_tool("resolvconf");
  EXPECT_EQ(dns::resolvconf_iface("obn0"), "obn0") << "no order file";
  write_file(root_ / "etc/resolvconf/interface-order", kDebianOrder);
  EXPECT_EQ(dns::resolvconf_iface("obn0"), "tun.obn0");

  // resolvconf provided by systemd-resolved is a link and takes no prefix.
  write_script(root_ / "resolvectl-real", "exit 0\n");
  // The old script has to go first, because create_symlink fails if the path exists. The order
  // file is still in place, so only the link can explain the unprefixed name below.
  fs::remove(root_ / "bin/resolvconf");
  fs::create_symlink(root_ / "resolvectl-real", root_ / "bin/resolvconf");
  EXPECT_EQ(dns::resolvconf_iface("obn0"), "obn0");
}

TEST_F(DnsSystem, InterfaceProbesReadSysfs) {
  add_iface("obn0", "0x1091", true);  // up, point-to-point
  // Differs from obn0 only in the lowest bit, IFF_UP: 0x1091 & 1 is 1, while 0x1090 & 1 is 0, so
  // this interface exists but is down.
  add_iface("down0", "0x1090", true);
  add_iface("plain0", "1003", false);
  add_iface("bad0", "0xzz", false);
  add_iface("empty0", "", false);
  // A directory without a flags file still counts as an existing interface, but not as one that is
  // up.
  fs::create_directories(root_ / "sys/class/net/noflags0");

  EXPECT_TRUE(dns::interface_exists("obn0"));
  EXPECT_TRUE(dns::interface_exists("noflags0"));
  EXPECT_FALSE(dns::interface_exists("gone0"));
  EXPECT_FALSE(dns::interface_exists("")) << "the net directory itself is no interface";
  // Joined to the net directory this would lead back to that directory, which exists, so a bare
  // path check would wrongly accept it.
  EXPECT_FALSE(dns::interface_exists("../net"));

  EXPECT_TRUE(dns::interface_is_up("obn0"));
  EXPECT_FALSE(dns::interface_is_up("down0"));
  EXPECT_TRUE(dns::interface_is_up("plain0")) << "hexadecimal without prefix";
  EXPECT_FALSE(dns::interface_is_up("bad0"));
  EXPECT_FALSE(dns::interface_is_up("empty0"));
  EXPECT_FALSE(dns::interface_is_up("noflags0"));
  EXPECT_FALSE(dns::interface_is_up("gone0"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(DnsSystem, WireguardInterfacesSortedFromUevent) {
  // Added out of alphabetical order to make the sorting visible. awg is expected although its name
  // lacks the wg prefix, because DEVTYPE decides.
  add_iface("wg9", "0x1", true);
  add_iface("eth0", "0x1003", false);
  add_iface("obn0", "0x1", true);
  add_iface("awg", "0x1", true);
  // An entry with no uevent file must be skipped without spoiling the rest of the list.
  fs::create_directories(root_ / "sys/class/net/nouevent");
  EXPECT_EQ(dns::list_wireguard_interfaces(), (std::vector<std::string>{"awg", "obn0", "wg9"}));
  EXPECT_TRUE(calls().empty()) << "no command, so no privilege";

  // The tree still holds three WireGuard interfaces, so the empty list comes from the OS switch
  // alone.
  platform_utils::detail::force_os(platform_utils::detail::Os::windows);
  EXPECT_TRUE(dns::list_wireguard_interfaces().empty());
}

TEST_F(DnsSystem, MissingNetDirectoryGivesNoInterfaces) {
  fs::remove_all(root_ / "sys");
  EXPECT_TRUE(dns::list_wireguard_interfaces().empty());
}

TEST_F(DnsSystem, DnsBackendIsResolvconfOrResolvectl) {
  EXPECT_FALSE(dns::has_dns_backend());
  add_tool("resolvectl");
  EXPECT_TRUE(dns::has_dns_backend());
  fs::remove(root_ / "bin/resolvectl");
  add_tool("resolvconf");
  EXPECT_TRUE(dns::has_dns_backend());
  // Both tools are gone before the switch, so the Windows answer cannot depend on either of them.
  fs::remove(root_ / "bin/resolvconf");
  platform_utils::detail::force_os(platform_utils::detail::Os::windows);
  EXPECT_TRUE(dns::has_dns_backend());
}

TEST_F(DnsSystem, StaleEntryDetection) {
  add_tool("resolvconf");
  write_file(root_ / "etc/resolvconf/interface-order", kDebianOrder);
  const std::vector<std::string> run_dirs = {"run/resolvconf/interface", "etc/resolvconf/run/interface",
                                             "var/run/resolvconf/interface"};
  // Each directory is tested alone: the entry is deleted at the end of a pass, so a later pass
  // cannot succeed through an earlier location.
  for (const auto& dir : run_dirs) {
    write_file(root_ / dir / "tun.obn0", "nameserver 10.0.0.53\n");
    EXPECT_TRUE(dns::has_stale_entry("obn0")) << dir;
    // The interface is added in the down state, which shows that its existence is enough to rule
    // out residue.
    add_iface("obn0", "0x1090", true);
    EXPECT_FALSE(dns::has_stale_entry("obn0")) << "a live interface has no residue: " << dir;
    fs::remove_all(root_ / "sys/class/net/obn0");
    fs::remove(root_ / dir / "tun.obn0");
  }
  write_file(root_ / "run/resolvconf/interface/obn0", "");
  EXPECT_FALSE(dns::has_stale_entry("obn0")) << "only the prefixed name counts";
  fs::remove(root_ / "run/resolvconf/interface/obn0");

  write_file(root_ / "etc/resolv.conf", "nameserver 10.0.0.53\nnameserver 1.1.1.1\n");
  EXPECT_FALSE(dns::has_stale_entry("obn0")) << "no tunnel DNS given";
  EXPECT_TRUE(dns::has_stale_entry("obn0", " 10.0.0.53 , 1.1.1.1"));
  EXPECT_FALSE(dns::has_stale_entry("obn0", "10.0.0.54,10.0.0.53")) << "only the first address counts";
  EXPECT_FALSE(dns::has_stale_entry("obn0", "10.0.0.5"));

  fs::rename(root_ / "etc/resolv.conf", root_ / "etc/resolv.real");
  fs::create_symlink(root_ / "etc/resolv.real", root_ / "etc/resolv.conf");
  EXPECT_FALSE(dns::has_stale_entry("obn0", "10.0.0.53")) << "a linked resolv.conf is not read";
  EXPECT_TRUE(calls().empty());
}

TEST_F(DnsSystem, CleanupRemovesTheSeenResidueWithPrivilege) {
  add_tool("resolvconf");
  add_tool("resolvectl");
  write_file(root_ / "etc/resolvconf/interface-order", kDebianOrder);
  write_file(root_ / "run/resolvconf/interface/tun.obn0", "nameserver 10.0.0.53\n");
  // Deletes the entry as the real tool would, so that the second cleanup further down finds
  // nothing.
  answer_ = [this](const RunCall& c) {
    if (c.args.size() > 1 && c.args[0] == "resolvconf") fs::remove(root_ / "run/resolvconf/interface/tun.obn0");
    return CommandResult{0, "", ""};
  };

  // The reported action leaves out the -f that the command itself carries, so the two are checked
  // separately.
  EXPECT_EQ(dns::cleanup("obn0"), (std::vector<std::string>{"resolvconf -d tun.obn0"}));
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, RunKind::privileged);
  EXPECT_EQ(c[0].args, (Argv{"resolvconf", "-d", "tun.obn0", "-f"}));
  EXPECT_EQ(c[0].timeout_s, 20);
  EXPECT_EQ(c[1].kind, RunKind::plain);
  EXPECT_EQ(c[1].args, (Argv{"resolvectl", "flush-caches"}));
  EXPECT_EQ(c[1].timeout_s, 10);

  // Second run: nothing left, only the flush.
  EXPECT_TRUE(dns::cleanup("obn0").empty());
  // Two calls from the first run plus one flush from the second.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_TRUE(privileged_calls().size() == 1);
}

TEST_F(DnsSystem, CleanupRecordsNoActionWhenRemovalFails) {
  add_tool("resolvconf");
  // There is no order file in this test, so the entry carries the plain interface name.
  write_file(root_ / "run/resolvconf/interface/obn0", "");
  answer_ = [](const RunCall&) { return CommandResult{-1, "", "Timeout"}; };
  EXPECT_TRUE(dns::cleanup("obn0").empty());
  EXPECT_EQ(privileged_calls(), (std::vector<Argv>{{"resolvconf", "-d", "obn0", "-f"}}));
}

TEST_F(DnsSystem, HealthySystemRunsNothingPrivileged) {
  add_tool("resolvconf");
  add_tool("resolvectl");
  write_file(root_ / "etc/resolv.conf", "nameserver 192.168.1.1\n");
  resolves_ = false;  // even a broken resolver must not lead to a prompt without a residue
  EXPECT_EQ(dns::repair_if_broken("obn0", "10.0.0.53"), (OpResult{false, ""}));
  EXPECT_TRUE(dns::cleanup("obn0").empty());
  EXPECT_TRUE(privileged_calls().empty());
  // Zero lookups shows that residue is checked first and resolution is not tested without it.
  EXPECT_EQ(lookups_.load(), 0);
}

// Walks repair_if_broken through its stages in order: interface present, residue but working
// resolution, successful removal, removal without effect, removal refused. Stages build on the
// files and flags left by earlier ones, so they cannot be reordered freely.
TEST_F(DnsSystem, RepairLadder) {
  add_tool("resolvconf");
  add_tool("resolvectl");
  const auto run_file = root_ / "run/resolvconf/interface/obn0";

  // Interface present: nothing more is looked at.
  add_iface("obn0", "0x1090", true);
  write_file(run_file, "");
  EXPECT_EQ(dns::repair_if_broken("obn0"), (OpResult{false, ""}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(lookups_.load(), 0);
  fs::remove_all(root_ / "sys/class/net/obn0");

  // Residue but resolution works: left alone.
  EXPECT_EQ(dns::repair_if_broken("obn0"), (OpResult{false, ""}));
  EXPECT_TRUE(privileged_calls().empty());
  EXPECT_TRUE(fs::exists(run_file));

  // Resolution broken; the removal fixes it.
  resolves_ = false;
  // Resolution starts working only once the privileged command runs, so the check before the
  // removal fails and the one after it succeeds.
  answer_ = [&](const RunCall& c) {
    if (c.kind == RunKind::privileged) {
      fs::remove(run_file);
      resolves_ = true;
    }
    return CommandResult{0, "", ""};
  };
  EXPECT_EQ(dns::repair_if_broken("obn0"), (OpResult{true, "DNS restauré (entrée résiduelle du tunnel retirée)"}));

  // Removal works but resolution stays broken.
  write_file(run_file, "");
  resolves_ = false;
  // The entry file is deliberately left in place: the removal is judged by the command's exit
  // code, not by looking for the file again. The refused case below relies on that file still
  // being there.
  answer_ = [](const RunCall&) { return CommandResult{0, "", ""}; };
  EXPECT_EQ(dns::repair_if_broken("obn0"),
            (OpResult{true, "Entrée DNS résiduelle retirée, mais la résolution échoue encore"}));

  // Removal refused.
  answer_ = [](const RunCall& c) { return CommandResult{c.kind == RunKind::privileged ? 1 : 0, "", "refus"}; };
  EXPECT_EQ(dns::repair_if_broken("obn0"), (OpResult{false, "Entrée DNS résiduelle détectée, nettoyage impossible"}));
}

TEST_F(DnsSystem, ResidueSeenOnlyInResolvConfCannotBeCleaned) {
  add_tool("resolvconf");
  write_file(root_ / "etc/resolv.conf", "nameserver 10.0.0.53\n");
  resolves_ = false;
  // The residue shows only as the tunnel's address in resolv.conf. There is no resolvconf entry to
  // delete, so repair reports failure without requesting privilege.
  EXPECT_EQ(dns::repair_if_broken("obn0", "10.0.0.53"),
            (OpResult{false, "Entrée DNS résiduelle détectée, nettoyage impossible"}));
  EXPECT_TRUE(privileged_calls().empty());
}

TEST_F(DnsSystem, ActiveResolversLinux) {
  write_file(root_ / "etc/resolv.conf", "nameserver 192.168.1.1\nnameserver 192.168.1.1\nnameserver 9.9.9.9\n");
  EXPECT_EQ(dns::active_resolvers(), (std::vector<std::string>{"192.168.1.1", "9.9.9.9"})) << "no resolvectl";

  add_tool("resolvectl");
  answer_ = [](const RunCall&) { return CommandResult{0, "Global: 1.1.1.1\nLink 3 (obn0): 10.0.0.53", ""}; };
  EXPECT_EQ(dns::active_resolvers(), (std::vector<std::string>{"1.1.1.1", "10.0.0.53"}));
  EXPECT_EQ(calls().back().args, (Argv{"resolvectl", "dns"}));
  EXPECT_EQ(calls().back().timeout_s, 10);

  // A successful command that lists no address falls back to resolv.conf.
  answer_ = [](const RunCall&) { return CommandResult{0, "Global:\nno separator here", ""}; };
  EXPECT_EQ(dns::active_resolvers(), (std::vector<std::string>{"192.168.1.1", "9.9.9.9"})) << "nothing listed";
  // The output holds a usable address, but the non-zero exit code discards it and the file is
  // used.
  answer_ = [](const RunCall&) { return CommandResult{1, "Global: 1.1.1.1", "Failed"}; };
  EXPECT_EQ(dns::active_resolvers(), (std::vector<std::string>{"192.168.1.1", "9.9.9.9"})) << "failed";
  fs::remove(root_ / "etc/resolv.conf");
  EXPECT_TRUE(dns::active_resolvers().empty());
}

// ---- Windows ----

class DnsWindows : public DnsSystem {
 protected:
  void SetUp() override {
    // The base version must run first, since it forces Linux and would otherwise undo the switch
    // to Windows. The inherited TearDown resets the OS.
    DnsSystem::SetUp();
    platform_utils::detail::force_os(platform_utils::detail::Os::windows);
  }
};

// Compares the whole argument vector, so a changed PowerShell flag breaks the match just as a
// changed script does.
bool is_script(const RunCall& c, std::string_view script) {
  return c.args == Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

TEST_F(DnsWindows, InterfaceExistsAsInstalledTunnelService) {
  // Inside a single-quoted PowerShell string the dollar sign is literal and a quote is written
  // twice, so o'bn0 becomes o''bn0. With any other quoting the script would not match and the fake
  // answers with exit code 1.
  const std::string script = "Get-Service -Name 'WireGuardTunnel$o''bn0' -ErrorAction SilentlyContinue";
  answer_ = [&](const RunCall& c) {
    // The service is reported as stopped and still counts: being installed is what matters, not
    // running.
    return is_script(c, script) ? CommandResult{0, "Stopped  WireGuardTunnel$o'bn0", ""} : CommandResult{1, "", ""};
  };
  EXPECT_TRUE(dns::interface_exists("o'bn0"));
  EXPECT_EQ(calls().back().kind, RunKind::plain);
  EXPECT_EQ(calls().back().timeout_s, 10);

  // Exit code 0 is not enough; the output must also name a service.
  answer_ = [](const RunCall&) { return CommandResult{0, "", ""}; };
  EXPECT_FALSE(dns::interface_exists("obn0")) << "no service listed";
  answer_ = [](const RunCall&) { return CommandResult{-1, "", "Timeout"}; };
  EXPECT_FALSE(dns::interface_exists("obn0"));
}

TEST_F(DnsWindows, StaleNrptRuleRemovedAndCacheFlushed) {
  // Shared with the fake below: the listing reports STALE until the removal script has run.
  bool stale = true;
  answer_ = [&](const RunCall& c) {
    if (is_script(c, dns::detail::NRPT_LIST_PS)) return CommandResult{0, stale ? "STALE" : "", ""};
    if (is_script(c, dns::detail::NRPT_CLEAN_PS)) {
      stale = false;
      return CommandResult{0, "", ""};
    }
    return CommandResult{0, "", ""};
  };
  EXPECT_TRUE(dns::has_stale_entry("obn0"));
  EXPECT_EQ(calls().back().timeout_s, 15);
  EXPECT_EQ(dns::cleanup("obn0"), (std::vector<std::string>{"Remove-DnsClientNrptRule (WireGuard)"}));
  auto c = calls();
  // One listing from has_stale_entry, then a listing, the removal and the flush from cleanup,
  // which puts the removal at index 2.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_TRUE(is_script(c[2], dns::detail::NRPT_CLEAN_PS));
  EXPECT_EQ(c[2].timeout_s, 30);
  EXPECT_EQ(c[2].kind, RunKind::plain);
  EXPECT_EQ(c[3].args, (Argv{"ipconfig", "/flushdns"}));
  EXPECT_EQ(c[3].timeout_s, 15);

  EXPECT_TRUE(dns::cleanup("obn0").empty()) << "nothing stale any more";
  EXPECT_EQ(calls().back().args, (Argv{"ipconfig", "/flushdns"}));
  EXPECT_TRUE(privileged_calls().empty());
}

TEST_F(DnsWindows, FailedRemovalRecordsNoAction) {
  answer_ = [](const RunCall& c) {
    if (is_script(c, dns::detail::NRPT_LIST_PS)) return CommandResult{0, "STALE", ""};
    if (is_script(c, dns::detail::NRPT_CLEAN_PS)) return CommandResult{1, "", "Access denied"};
    return CommandResult{0, "", ""};
  };
  EXPECT_TRUE(dns::cleanup("obn0").empty());
}

TEST_F(DnsWindows, StoppedServiceMeansNothingToRepair) {
  answer_ = [](const RunCall& c) {
    // The script text is the fifth argument, so the size is checked before it is read; rfind with
    // position 0 tests for a prefix.
    if (c.args.size() == 5 && c.args[4].rfind("Get-Service", 0) == 0) return CommandResult{0, "Stopped", ""};
    return CommandResult{0, "STALE", ""};
  };
  resolves_ = false;
  EXPECT_EQ(dns::repair_if_broken("obn0"), (OpResult{false, ""}));
  // The fake would report a stale rule if asked, so a single call proves that repair stops once
  // the service is found.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(DnsWindows, ActiveResolversFromIpconfig) {
  answer_ = [](const RunCall& c) {
    if (c.args == Argv{"ipconfig", "/all"}) return CommandResult{0, "   DNS Servers . . . : 10.0.0.53\n", ""};
    return CommandResult{1, "", ""};
  };
  EXPECT_EQ(dns::active_resolvers(), (std::vector<std::string>{"10.0.0.53"}));
  EXPECT_EQ(calls().back().timeout_s, 15);
  // Same text as before but a failing exit code, so the output must be ignored.
  answer_ = [](const RunCall&) { return CommandResult{1, "   DNS Servers . . . : 10.0.0.53\n", ""}; };
  EXPECT_TRUE(dns::active_resolvers().empty());
}

// ---- lookups ----

TEST(DnsLookup, RealLookupListsEachAddressOnce) {
  // Numeric and hosts-file names need no network; getaddrinfo returns each
  // address once per socket type.
  const auto r = dns::resolve_host("127.0.0.1");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"127.0.0.1"}));
  const auto local = dns::resolve_host("localhost");
  ASSERT_TRUE(local.ok);
  // What localhost resolves to depends on the machine, so only the absence of duplicates is
  // checked, by comparing every pair.
  for (size_t i = 0; i < local.addresses.size(); ++i)
    for (size_t j = i + 1; j < local.addresses.size(); ++j) EXPECT_NE(local.addresses[i], local.addresses[j]);
  EXPECT_FALSE(dns::resolve_host("").ok);
}

TEST(DnsLookup, KeepsTheResolverOrderWithoutDuplicates) {
  // The expected result keeps the first occurrence of each address: five entries shrink to three,
  // with the IPv6 address still in front.
  auto lookup = [](const std::string&) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"2001:db8::1", "192.0.2.1", "2001:db8::1", "192.0.2.1", "192.0.2.2"};
  };
  EXPECT_EQ(dns::detail::resolve_with_limit("x", 1.0, lookup),
            (dns::ResolveResult{true, {"2001:db8::1", "192.0.2.1", "192.0.2.2"}}));
  auto fails = [](const std::string&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
  EXPECT_EQ(dns::detail::resolve_with_limit("x", 1.0, fails), dns::ResolveResult{});
  // An exception thrown by the lookup must end up as an ordinary failed result and not reach the
  // caller.
  auto throws = [](const std::string&) -> std::optional<std::vector<std::string>> { throw std::runtime_error("x"); };
  EXPECT_EQ(dns::detail::resolve_with_limit("x", 1.0, throws), dns::ResolveResult{});
}

TEST(DnsLookup, HungLookupIsAbandonedAtItsLimit) {
  // The lookup blocks until the test releases it, so a result can only come
  // back through the time limit; the late answer must then be dropped.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_f = finished->get_future();
  // The shared state is captured by value because the lookup is still running after
  // resolve_with_limit has returned.
  auto lookup = [released, finished](const std::string&) -> std::optional<std::vector<std::string>> {
    released.wait();
    finished->set_value();
    return std::vector<std::string>{"192.0.2.1"};
  };
  const auto r = dns::detail::resolve_with_limit("hung.example", 0.2, lookup);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.addresses.empty());
  release->set_value();
  // Waits for the late lookup to finish, so its answer really is produced after the caller gave
  // up. The five seconds only bound a failing run.
  EXPECT_EQ(finished_f.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // Two hung lookups on two threads each keep their own limit.
  auto never = std::make_shared<std::promise<void>>();
  auto never_f = never->get_future().share();
  auto stuck = [never_f](const std::string&) -> std::optional<std::vector<std::string>> {
    // Far longer than the 0.1 second limit, yet bounded, so the abandoned lookups end by
    // themselves.
    never_f.wait_for(std::chrono::seconds(3));
    return std::nullopt;
  };
  // The explicit async policy guarantees two threads; a deferred task would only run inside get(),
  // one after the other.
  auto a = std::async(std::launch::async, [&] { return dns::detail::resolve_with_limit("a", 0.1, stuck); });
  auto b = std::async(std::launch::async, [&] { return dns::detail::resolve_with_limit("b", 0.1, stuck); });
  EXPECT_FALSE(a.get().ok);
  EXPECT_FALSE(b.get().ok);
  // Wakes both abandoned lookups at once instead of leaving them to wait out their three seconds.
  never->set_value();
}

TEST(DnsLookup, ResolutionWorksTriesBothProbeNames) {
  std::vector<std::string> asked;
  std::mutex m;
  // Captures locals by reference, so it must be replaced before the test returns. Only the second
  // probe name resolves, which forces both to be tried.
  dns::detail::set_lookup_for_tests([&](const std::string& host) -> std::optional<std::vector<std::string>> {
    std::lock_guard lock(m);
    asked.push_back(host);
    if (host == dns::detail::PROBE_HOSTS[1]) return std::vector<std::string>{"192.0.2.1"};
    return std::nullopt;
  });
  EXPECT_TRUE(dns::resolution_works(1.0));
  // For an optional, return {} means no value, so both probe names fail here.
  dns::detail::set_lookup_for_tests([](const std::string&) -> std::optional<std::vector<std::string>> { return {}; });
  EXPECT_FALSE(dns::resolution_works(1.0));
  dns::detail::set_lookup_for_tests({});
  std::lock_guard lock(m);
  // Exactly two entries are expected, because the second resolution_works call went through the
  // replacement lookup, which records nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(dns::detail::PROBE_HOSTS[0]),
                                             std::string(dns::detail::PROBE_HOSTS[1])}));
}

}  // namespace
