// The Windows side of the privileged runner, in forced Windows mode with a
// Win32 double standing in for the UAC broker and the elevated process.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/utils/platform_utils.h"
#include "app/utils/process.h"
#include "app/utils/win32_api.h"
#include "test_support.h"

namespace fs = std::filesystem;
using obrelin::Argv;
using obrelin::CommandResult;
using obrelin::testing::ScopedEnv;
using obrelin::testing::TempDir;
namespace process = obrelin::process;
namespace pu = obrelin::platform_utils;
namespace win32 = obrelin::win32;

namespace {

// Plays the UAC broker: records the launch and, when told to, writes what the
// elevated PowerShell would have written to the file named in its script.
class FakeWin32 final : public win32::Api {
 public:
  // Set by a test before the call. With launched false the launch reports error and no handle;
  // with hands_back_process false it succeeds without one, so there is nothing to wait for.
  bool launched = true;
  unsigned long error = 0;
  bool hands_back_process = true;
  bool finishes = true;
  int exit_code = 0;
  // Unset means that no file is written at all, while an empty string still writes an empty one.
  std::optional<std::string> elevated_output;
  bool admin = false;

  std::wstring file;
  std::string parameters;
  int launches = 0;
  // Stays at -1 until wait_process is called, so a test can tell that no wait took place.
  int waited_ms = -1;
  std::vector<win32::Handle> closed;

  // Takes the path back out of the recorded script, as its random name is not known beforehand.
  // The match ends at the first single quote, so a temporary directory with an apostrophe in its
  // name would give a cut path. No match gives an empty path.
  fs::path output_file() const {
    static const std::regex re("-FilePath '([^']*)'");
    std::smatch m;
    if (!std::regex_search(parameters, m, re)) return {};
    return m[1].str();
  }

  win32::ShellExecResult shell_execute_runas(const std::wstring& f, const std::wstring& p) override {
    ++launches;
    file = f;
    parameters = win32::narrow(p);
    if (!launched) return {false, error, std::nullopt};
    // output_file() reads parameters, so this write has to come after they are recorded. The file
    // is complete before the launch returns, which spares the tests a second process.
    if (elevated_output) obrelin::testing::write_file(output_file(), *elevated_output);
    if (!hands_back_process) return {true, 0, std::nullopt};
    return {true, 0, win32::Handle{0x1234}};
  }
  win32::WaitResult wait_process(win32::Handle, int timeout_ms) override {
    waited_ms = timeout_ms;
    return {finishes, exit_code};
  }
  void close_handle(win32::Handle h) override { closed.push_back(h); }
  bool is_user_admin() override { return admin; }
  bool set_run_value(const std::wstring&, const std::wstring&) override { return false; }
  bool delete_run_value(const std::wstring&) override { return false; }
  std::string decode_oem(const std::string& bytes) override { return bytes; }
  std::optional<std::string> pipe_transact(const std::string&, const std::string&, int) override {
    return std::nullopt;
  }
};

// Member order matters: tmpdir_ takes its value from tmp_, so tmp_ is declared first. TMPDIR then
// points at a directory of this test alone, where temp_files() shows whether the output file was
// left behind.
class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    pu::detail::force_os(pu::detail::Os::windows);
    win32::set_api_for_tests(&fake_);
  }
  // The pointer set in SetUp refers to a member of this fixture. It is cleared here because
  // TearDown runs before fake_ is destroyed.
  void TearDown() override {
    win32::set_api_for_tests(nullptr);
    pu::detail::force_os(pu::detail::Os::native);
  }
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path());
    return out;
  }

  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  FakeWin32 fake_;
};

TEST_F(Elevation, LaunchesPowershellWithEveryArgumentQuoted) {
  fake_.elevated_output = "";
  process::run_privileged(
      {"C:\\Program Files\\WireGuard\\wireguard.exe", "/installtunnelservice", "C:\\Users\\o'brien\\obn0.conf"});
  EXPECT_EQ(fake_.file, L"powershell");
  const fs::path out = fake_.output_file();
  EXPECT_EQ(out.parent_path(), tmp_.path());
  EXPECT_TRUE(std::regex_match(out.filename().string(), std::regex("obrelin-elev-[0-9a-f]{32}\\.log")))
      << out.filename();
  // Two layers of quoting meet here. Each argument becomes a single-quoted PowerShell string, in
  // which o'brien turns into o''brien, and the whole script is then one double-quoted argument of
  // powershell. The closing exit hands on the program's own code.
  EXPECT_EQ(fake_.parameters,
            "-NoProfile -NonInteractive -Command \"& 'C:\\Program Files\\WireGuard\\wireguard.exe' "
            "'/installtunnelservice' 'C:\\Users\\o''brien\\obn0.conf' *>&1 | Out-File -FilePath '" +
                out.string() + "' -Encoding utf8; exit $LASTEXITCODE\"");
}

TEST_F(Elevation, ReturnsTheExitCodeAndTheFileWithoutBomAsOutput) {
  fake_.exit_code = 3;
  // The BOM goes, CRLF becomes LF, outer blanks are trimmed and the invalid byte FF turns into
  // U+FFFD. The c of tâche is spelt \x63 because a plain c after \xA2 would be read as a further
  // digit of that escape.
  fake_.elevated_output = "\xEF\xBB\xBF  Ligne 1\r\nt\xC3\xA2\x63he \xFF fin  \r\n\r\n";
  const auto r = process::run_privileged({"sc.exe", "start", "WireGuardTunnel$obn0"}, 45);
  EXPECT_EQ(r, (CommandResult{3, "Ligne 1\ntâche \xEF\xBF\xBD fin", ""}));
  EXPECT_EQ(fake_.waited_ms, 45000);
  EXPECT_EQ(fake_.closed, (std::vector<win32::Handle>{0x1234}));
  EXPECT_TRUE(temp_files().empty()) << "the output file is deleted";
}

// The fake writes no file here, and that alone is no failure: the exit code still decides and the
// error text stays empty.
TEST_F(Elevation, MissingOutputFileGivesEmptyOutput) {
  fake_.exit_code = 0;
  EXPECT_EQ(process::run_privileged({"wg.exe"}), (CommandResult{0, "", ""}));
  EXPECT_EQ(fake_.closed.size(), 1u);
}

TEST_F(Elevation, TimeoutStillClosesTheHandle) {
  fake_.finishes = false;
  EXPECT_EQ(process::run_privileged({"wg.exe"}, 2), (CommandResult{-1, "", "Timeout"}));
  EXPECT_EQ(fake_.waited_ms, 2000);
  EXPECT_EQ(fake_.closed, (std::vector<win32::Handle>{0x1234}));
}

TEST_F(Elevation, LaunchFailures) {
  struct Case {
    const char* name;
    unsigned long error;
    std::string expected_err;
  };
  // Code 1223 is what Windows reports for a cancelled prompt and has a wording of its own. The
  // other codes share one text that gives the number and the program, without its arguments.
  for (const Case& c : {Case{"user_cancelled_the_prompt", 1223, "Élévation refusée par l'utilisateur"},
                        Case{"access_denied", 5, "Élévation impossible (code 5) : wireguard.exe"},
                        Case{"file_not_found", 2, "Élévation impossible (code 2) : wireguard.exe"}}) {
    SCOPED_TRACE(c.name);
    fake_.launched = false;
    fake_.error = c.error;
    EXPECT_EQ(process::run_privileged({"wireguard.exe", "/uninstalltunnelservice", "obn0"}),
              (CommandResult{-1, "", c.expected_err}));
  }
  EXPECT_TRUE(fake_.closed.empty());
}

// Without a handle no exit code can be read, so the launch itself counts as success with code 0.
// The output file is still read and deleted.
TEST_F(Elevation, NoProcessHandleReturnsSuccessWithWhatTheFileHolds) {
  fake_.hands_back_process = false;
  fake_.elevated_output = "\xEF\xBB\xBFservice installé\r\n";
  EXPECT_EQ(process::run_privileged({"wireguard.exe"}), (CommandResult{0, "service installé", ""}));
  EXPECT_EQ(fake_.waited_ms, -1);
  EXPECT_TRUE(fake_.closed.empty());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(Elevation, AdministratorRunsPlainlyAndReadonlyNeverElevates) {
  fake_.admin = true;
  EXPECT_TRUE(process::has_root_privileges());
  // Runs the real /bin/echo of the host, so the output comes from a plain child process and not
  // from the fake. The launch count at the end proves that neither call went through the broker.
  EXPECT_EQ(process::run_privileged({"/bin/echo", "plain"}).out, "plain");
  fake_.admin = false;
  EXPECT_FALSE(process::has_root_privileges());
  EXPECT_EQ(process::run_privileged_readonly({"/bin/echo", "plain"}).out, "plain");
  EXPECT_EQ(fake_.launches, 0);
}

// ---- quoting helpers ----

TEST(PsQuote, DoublesEverySingleQuoteKind) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // PowerShell also takes the typographic quotes U+2018 to U+201B as single quotes, so each is
  // doubled with itself. In the injection case the last quote is doubled and then followed by the
  // closing one, which makes three.
  for (const Case& c : {
           Case{"plain", "obn0", "'obn0'"},
           Case{"empty", "", "''"},
           Case{"apostrophe", "l'accès", "'l''accès'"},
           Case{"injection_attempt", "x'; Remove-Item C:\\ -Recurse; '", "'x''; Remove-Item C:\\ -Recurse; '''"},
           Case{"typographic_quotes", "l\u2019acc\u00e8s \u2018a\u2019 \u201a\u201b",
                "'l\u2019\u2019acc\u00e8s \u2018\u2018a\u2019\u2019 \u201a\u201a\u201b\u201b'"},
           Case{"double_quotes_and_dollars_stay", "\"$env:PATH\" `n", "'\"$env:PATH\" `n'"},
       }) {
    EXPECT_EQ(process::ps_quote(c.in), c.out) << c.name;
  }
}

// The Microsoft C run-time's reading of a command line, to check that what
// msvc_join_args writes comes back as the same list.
Argv parse_msvc(const std::string& line) {
  Argv out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      // A run of backslashes is special only before a double quote: n of them give n / 2
      // backslashes, and an odd one left over makes the quote literal. Three and a quote thus read
      // as one backslash and a quote.
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            continue;
          }
          quoted = !quoted;
          continue;
        }
        arg.append(n, '\\');
        // The inner loop stopped on the first character after the run; stepping back keeps the for
        // loop's increment from skipping it.
        --i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if ((c == ' ' || c == '\t') && !quoted) {
        break;
      } else {
        arg.push_back(c);
      }
    }
    // Stored even when empty, which is how a bare pair of quotes comes back as an empty argument.
    out.push_back(arg);
  }
  return out;
}

TEST(MsvcJoinArgs, QuotesOnlyWhatNeedsItAndRoundTrips) {
  EXPECT_EQ(process::msvc_join_args({"-NoProfile", "a b", "", "tab\there", "say \"hi\"", "C:\\dir\\", "C:\\my dir\\"}),
            "-NoProfile \"a b\" \"\" \"tab\there\" \"say \\\"hi\\\"\" C:\\dir\\ \"C:\\my dir\\\\\"");
  const Argv tricky = {
      "",     "plain",      "two words",           "quote\"inside", "back\\slash", "trail\\", "trail space\\",
      "\\\"", "a\\\\\"b c", "C:\\Program Files\\", "'single' $x",   "é ü"};
  EXPECT_EQ(parse_msvc(process::msvc_join_args(tricky)), tricky);
}

}  // namespace
