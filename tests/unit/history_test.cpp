#include "app/core/history.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace fs = std::filesystem;
using obrelin::testing::read_file;
using obrelin::testing::TempDir;
using obrelin::testing::write_file;
namespace history = obrelin::history;

namespace {

constexpr std::int64_t T0 = 1709647629;  // 2024-03-05 14:07:09 UTC

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    history::detail::set_dir(dir_.path());
    history::detail::set_clock(T0);
  }
  void TearDown() override {
    history::detail::set_dir({});
    history::detail::set_clock(0);
  }
  fs::path file() const { return dir_ / "sessions.json"; }

  TempDir dir_;
};

TEST_F(History, WritesTheIndentedFormInMemberOrder) {
  const auto id = history::start_session("vpn.exemple.fr:51820", "Bureau é");
  EXPECT_EQ(id, T0);
  history::detail::set_clock(T0 + 3721);
  history::end_session(id, 1280, 1048576);
  history::detail::set_clock(T0 + 4000);
  history::start_session("10.0.0.1:51820", "Maison \"B\"");

  EXPECT_EQ(read_file(file()), read_file(fs::path(OBRELIN_SOURCE_DIR) / "tests/unit/golden/sessions.json"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(History, NewSessionIsOpenAtTheEnd) {
  history::start_session("a", "p");
  history::detail::set_clock(T0 + 5);
  history::start_session("b", "p");
  const auto s = history::get_sessions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].server, "b");  // newest first
  EXPECT_FALSE(s[0].end.has_value());
  EXPECT_FALSE(s[0].duration.has_value());
  EXPECT_EQ(s[0].rx, 0u);
}

TEST_F(History, EndingAnUnknownIdentifierChangesNothing) {
  history::start_session("a", "p");
  const std::string before = read_file(file());
  history::detail::set_clock(T0 + 10);
  history::end_session(T0 + 999, 5, 6);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(History, SameSecondSessionsShareAnIdAndTheOlderIsClosed) {
  const auto a = history::start_session("old", "p");
  const auto b = history::start_session("new", "p");
  ASSERT_EQ(a, b);
  history::detail::set_clock(T0 + 61);
  history::end_session(a, 7, 8);
  const auto s = history::get_sessions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].server, "old");
  EXPECT_EQ(s[1].duration, 61);
  EXPECT_EQ(s[1].end, "2024-03-05 14:08:10");
  EXPECT_EQ(s[1].rx, 7u);
  EXPECT_FALSE(s[0].end.has_value());
}

TEST_F(History, ClosingTheNewestTouchesOnlyAnOpenNewest) {
  EXPECT_EQ(history::end_newest_if_open(1, 2), std::nullopt) << "no history";
  EXPECT_FALSE(fs::exists(file()));

  // An older session left open by a tunnel that died keeps its state; the
  // newest is closed even when it shares its second with the older one.
  history::start_session("mort", "p");
  const auto newest = history::start_session("actif", "p");
  history::detail::set_clock(T0 + 42);
  EXPECT_EQ(history::end_newest_if_open(7, 8), newest);
  auto s = history::get_sessions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].server, "actif");
  EXPECT_EQ(s[0].duration, 42);
  EXPECT_EQ(s[0].rx, 7u);
  EXPECT_EQ(s[0].tx, 8u);
  EXPECT_FALSE(s[1].end.has_value());

  const std::string before = read_file(file());
  EXPECT_EQ(history::end_newest_if_open(9, 9), std::nullopt) << "already closed";
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(History, KeepsTheLast200AndListsNewestFirst) {
  for (int i = 0; i < 201; ++i) {
    history::detail::set_clock(T0 + i);
    history::start_session("s" + std::to_string(i), "p");
  }
  const auto all = history::get_sessions(1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().server, "s200");
  EXPECT_EQ(all.back().server, "s1");
  EXPECT_EQ(history::get_sessions(3).size(), 3u);
  EXPECT_EQ(history::get_sessions(3)[2].server, "s198");
}

TEST_F(History, FewerThanAskedComeNewestFirst) {
  for (int i = 0; i < 3; ++i) {
    history::detail::set_clock(T0 + i);
    history::start_session("s" + std::to_string(i), "p");
  }
  const auto s = history::get_sessions(100);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].server, "s2");
  EXPECT_EQ(s[2].server, "s0");
}

TEST_F(History, UnreadableFileStartsANewHistoryAndClearLeavesAnEmptyArray) {
  write_file(file(), "[{\"id\": 1,");
  EXPECT_TRUE(history::get_sessions().empty());
  history::start_session("a", "p");
  EXPECT_EQ(history::get_sessions().size(), 1u);
  history::clear();
  EXPECT_EQ(read_file(file()), "[]");
}

// obrelinctl parses the history while wg-quick runs, and the window may
// record a session in the meantime: the early parse stands only for the
// very bytes it was made from.
TEST_F(History, AParseMadeAheadNeverHidesAChangeMadeSince) {
  history::start_session("avant", "p");
  history::read_ahead();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    history::detail::set_clock(T0 + 30);
    history::start_session("fenêtre", "p");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);

  history::detail::set_clock(T0 + 90);
  EXPECT_EQ(history::end_newest_if_open(3, 4), T0 + 30);
  auto s = history::get_sessions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].server, "fenêtre");
  EXPECT_EQ(s[0].duration, 60);
  EXPECT_FALSE(s[1].end.has_value()) << "the older session keeps its state";

  // Unchanged since, the early parse gives what a fresh read would.
  history::read_ahead();
  history::detail::set_clock(T0 + 120);
  history::start_session("après", "p");
  s = history::get_sessions();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].server, "après");
  EXPECT_EQ(s[1].server, "fenêtre");
  EXPECT_EQ(s[1].rx, 3u);
}

// The window and obrelinctl both record sessions: separate processes.
TEST_F(History, ProcessesWritingAtOnceLoseNoSession) {
  constexpr int kProcesses = 4, kEach = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) history::start_session("s", "p" + std::to_string(p));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(history::get_sessions(200).size(), static_cast<size_t>(kProcesses * kEach));
}

TEST(HistoryFormat, Durations) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> seconds;
    const char* text;
  } cases[] = {
      {"nothing", std::nullopt, "—"},
      {"zero", 0, "0s"},
      {"just_under_a_minute", 59, "59s"},
      {"one_minute", 60, "1m 00s"},
      {"just_under_an_hour", 3599, "59m 59s"},
      {"one_hour", 3600, "1h 00m"},
      {"day_hour_minute_second", 90061, "25h 01m"},
  };
  for (const auto& c : cases) EXPECT_EQ(history::fmt_duration(c.seconds), c.text) << c.name;
}

TEST(HistoryFormat, BytesRoundHalfToEvenWhateverTheLocale) {
  struct Case {
    const char* name;
    std::uint64_t count;
    const char* text;
  } cases[] = {
      {"zero", 0, "0 B"},
      {"just_under_kb", 1023, "1023 B"},
      {"one_kb", 1024, "1.0 KB"},
      {"kb_and_a_half", 1536, "1.5 KB"},
      {"exact_half_goes_even_down", 1280, "1.2 KB"},
      {"exact_half_goes_even_up", 1792, "1.8 KB"},
      {"just_under_mb", 1048575, "1024.0 KB"},
      {"one_mb", 1048576, "1.0 MB"},
      {"one_gb", 1073741824, "1.0 GB"},
      {"many_gb", 5ULL * 1073741824 + 536870912, "5.5 GB"},
  };
  // The program runs under the user's locale (Qt sets it); a decimal comma
  // must not appear. Checked under a French locale where the machine has one.
  const char* fr = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  for (const auto& c : cases) EXPECT_EQ(history::fmt_bytes(c.count), c.text) << c.name;
  if (fr != nullptr) std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
