#include "app/ui/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "test_support.h"

using obrelin::SingleInstanceGuard;

namespace {

QString unique_name(const char* what) {
  return QStringLiteral("obrelin-single-instance-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(what);
}

QString probe_path() { return QString::fromUtf8(OBRELIN_BINARY_DIR) + QStringLiteral("/tests/instance_probe"); }

// Reads the probe's output until `needle` shows up or time runs out.
bool wait_for_output(QProcess& p, QByteArray& seen, const QByteArray& needle, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!seen.contains(needle) && t.elapsed() < ms) {
    p.waitForReadyRead(50);
    seen += p.readAllStandardOutput();
  }
  return seen.contains(needle);
}

TEST(SingleInstance, SecondProcessKnocksAndEndsQuickly) {
  const QString name = unique_name("two");
  QProcess first;
  first.start(probe_path(), {name, QStringLiteral("hold")});
  QByteArray first_out;
  ASSERT_TRUE(wait_for_output(first, first_out, "acquired"));

  QElapsedTimer t;
  t.start();
  QProcess second;
  second.start(probe_path(), {name, QStringLiteral("knock")});
  ASSERT_TRUE(second.waitForFinished(5000));
  const QByteArray second_out = second.readAllStandardOutput();
  EXPECT_TRUE(second_out.startsWith("refused ")) << second_out.toStdString();
  // try_acquire's own time, measured inside the second copy.
  EXPECT_LE(second_out.mid(8).trimmed().toInt(), 400) << second_out.toStdString();

  ASSERT_TRUE(wait_for_output(first, first_out, "activated"));
  QTest::qWait(300);  // a second activation would show up by now
  first_out += first.readAllStandardOutput();
  EXPECT_EQ(first_out.count("activated"), 1) << first_out.toStdString();

  first.kill();
  first.waitForFinished();
}

TEST(SingleInstance, NextCopyTakesOverTheNameAfterACrash) {
  const QString name = unique_name("crash");
  QProcess first;
  first.start(probe_path(), {name, QStringLiteral("hold")});
  QByteArray out;
  ASSERT_TRUE(wait_for_output(first, out, "acquired"));
  ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
  ASSERT_TRUE(first.waitForFinished(5000));
  ASSERT_TRUE(QFileInfo::exists(SingleInstanceGuard(name, nullptr).server_path())) << "the crash should leave the name";

  QProcess next;
  next.start(probe_path(), {name, QStringLiteral("hold")});
  QByteArray next_out;
  ASSERT_TRUE(wait_for_output(next, next_out, "acquired")) << next_out.toStdString();

  // It really listens: a knock reaches it.
  QProcess knock;
  knock.start(probe_path(), {name, QStringLiteral("knock")});
  ASSERT_TRUE(knock.waitForFinished(5000));
  EXPECT_TRUE(knock.readAllStandardOutput().startsWith("refused"));
  EXPECT_TRUE(wait_for_output(next, next_out, "activated"));
  next.kill();
  next.waitForFinished();
}

// On a shared machine every user has a copy of their own, and nobody else
// can take the name first.
TEST(SingleInstance, NameLivesInTheUsersOwnFolder) {
  obrelin::testing::TempDir dir;
  const auto run = dir / "run";
  std::filesystem::create_directory(run);
  ::chmod(run.c_str(), 0700);
  obrelin::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", run.string());
  EXPECT_EQ(SingleInstanceGuard(QStringLiteral("n"), nullptr).server_path(),
            QString::fromStdString((run / "n").string()));

  // A runtime folder others may enter is not used; <tmp>/obrelin-<uid> is ours.
  ::chmod(run.c_str(), 0755);
  obrelin::testing::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const auto own = dir / ("obrelin-" + std::to_string(::geteuid()));
  EXPECT_EQ(SingleInstanceGuard(QStringLiteral("n"), nullptr).server_path(),
            QString::fromStdString((own / "n").string()));
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // One prepared by somebody else (here: open to all) is not trusted.
  ::chmod(own.c_str(), 0777);
  EXPECT_NE(SingleInstanceGuard(QStringLiteral("n"), nullptr).server_path(),
            QString::fromStdString((own / "n").string()));
}

// Two launches at once: exactly one runs.
TEST(SingleInstance, ALiveNameIsNeverRemoved) {
  const QString name = unique_name("race");
  SingleInstanceGuard first(name, nullptr);
  ASSERT_TRUE(first.try_acquire());
  // The second one's knock goes unanswered (the first is busy), its listen
  // fails: it must knock again before removing anything.
  SingleInstanceGuard second(name, nullptr);
  EXPECT_FALSE(second.try_acquire());
  EXPECT_TRUE(QFileInfo::exists(first.server_path()));
  SingleInstanceGuard third(name, nullptr);
  EXPECT_FALSE(third.try_acquire()) << "the first copy still holds the name";
}

TEST(SingleInstance, KnocksBeforeAndAfterTheCallbackIsRegistered) {
  const QString name = unique_name("knocks");
  SingleInstanceGuard first(name, nullptr);
  ASSERT_TRUE(first.try_acquire());

  // Nobody listens for activations yet: the knock is read and dropped.
  SingleInstanceGuard early(name, nullptr);
  EXPECT_FALSE(early.try_acquire());
  QTest::qWait(100);

  int calls = 0;
  first.on_activate_requested([&] { ++calls; });
  for (int i = 0; i < 2; ++i) {
    SingleInstanceGuard later(name, nullptr);
    EXPECT_FALSE(later.try_acquire());
  }
  QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 3000);

  // A replaced callback is the one that runs.
  int replaced = 0;
  first.on_activate_requested([&] { ++replaced; });
  SingleInstanceGuard again(name, nullptr);
  EXPECT_FALSE(again.try_acquire());
  QTRY_COMPARE_WITH_TIMEOUT(replaced, 1, 3000);
  QTest::qWait(100);
  EXPECT_EQ(calls, 2);
}

// A raw client on the guard's socket, as any local program could open one.
int connect_raw(const QString& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray file = path.toLocal8Bit();
  std::memcpy(addr.sun_path, file.constData(), static_cast<size_t>(file.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that connects and says nothing holds up no other knock, and a
// knock split in two writes is still one activation.
TEST(SingleInstance, ASilentClientBlocksNothingAndASplitKnockCountsOnce) {
  const QString name = unique_name("clients");
  SingleInstanceGuard first(name, nullptr);
  int calls = 0;
  first.on_activate_requested([&] { ++calls; });
  ASSERT_TRUE(first.try_acquire());

  const int silent = connect_raw(first.server_path());
  ASSERT_GE(silent, 0);
  const int split = connect_raw(first.server_path());
  ASSERT_GE(split, 0);
  ASSERT_EQ(::send(split, "act", 3, MSG_NOSIGNAL), 3);
  QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 3000);
  ::send(split, "ivate", 5, MSG_NOSIGNAL);  // may meet a closed end: the knock is over
  SingleInstanceGuard later(name, nullptr);
  EXPECT_FALSE(later.try_acquire());
  QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 3000);
  QTest::qWait(100);
  EXPECT_EQ(calls, 2);
  ::close(split);
  ::close(silent);
}

// The name is reachable by this user alone, and a copy that ends removes it
// only while it is still its own: one that took the name over (after this
// one hung, say) keeps it.
TEST(SingleInstance, TheNameIsPrivateAndAnEndingCopyRemovesOnlyItsOwn) {
  const QString name = unique_name("own");
  auto hung = std::make_unique<SingleInstanceGuard>(name, nullptr);
  ASSERT_TRUE(hung->try_acquire());
  const QByteArray file = hung->server_path().toLocal8Bit();
  struct stat st {};
  ASSERT_EQ(::lstat(file.constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::unlink(file.constData()), 0);
  SingleInstanceGuard next(name, nullptr);
  int calls = 0;
  next.on_activate_requested([&] { ++calls; });
  ASSERT_TRUE(next.try_acquire());
  hung.reset();
  ASSERT_TRUE(QFileInfo::exists(next.server_path())) << "the ending copy removed a name that was not its own";
  SingleInstanceGuard knock(name, nullptr);
  EXPECT_FALSE(knock.try_acquire());
  QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 3000);
}

// A name longer than a socket address can hold: the copy runs unguarded and
// writes nothing, not even under the shortened path.
TEST(SingleInstance, ANameTooLongForASocketRunsUnguarded) {
  obrelin::testing::TempDir dir;
  const std::string deep = (dir / std::string(120, 'd')).string();
  std::filesystem::create_directory(deep);
  const QString path = QString::fromStdString(deep + "/n");
  SingleInstanceGuard first(path, nullptr);
  EXPECT_TRUE(first.try_acquire());
  SingleInstanceGuard second(path, nullptr);
  EXPECT_TRUE(second.try_acquire());
  EXPECT_TRUE(std::filesystem::is_empty(deep));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace

namespace {

// An update's restart: the new process is arranged while the old one still
// holds the name, and must come up all the same, on its own, once the old one
// has ended.
TEST(SingleInstance, ProgramStartedAgainAfterItsEndTakesTheName) {
  obrelin::testing::TempDir dir;
  const QString report = QString::fromStdString((dir / "report").string());
  const QString name = unique_name("restart");
  QProcess old;
  old.start(probe_path(), {name, QStringLiteral("restart"), report});
  ASSERT_TRUE(old.waitForFinished(5000));
  EXPECT_EQ(old.exitCode(), 0);

  QStringList lines;
  QTRY_VERIFY_WITH_TIMEOUT(
      (lines =
           QString::fromStdString(obrelin::testing::read_file(report.toStdString())).split('\n', Qt::SkipEmptyParts))
              .size() >= 2,
      5000);
  ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
  const QStringList before = lines[0].split(' ');
  const QStringList after = lines[1].split(' ');
  ASSERT_EQ(before.size(), 4);
  ASSERT_EQ(after.size(), 4);
  EXPECT_EQ(before[0], "restarting");
  EXPECT_EQ(after[0], "acquired") << "the new process met the old one's name";
  EXPECT_NE(after[1], before[1]);
  EXPECT_NE(after[2], before[2]) << "a session of its own";
  EXPECT_EQ(after[3], "/dev/null");
  EXPECT_TRUE(QFileInfo::exists(SingleInstanceGuard(name, nullptr).server_path()));

  const pid_t pid = after[1].toInt();
  ASSERT_GT(pid, 1);
  ::kill(pid, SIGTERM);
  // Nobody here reaps it: a zombie counts as gone.
  const auto gone = [pid] {
    const std::string stat = obrelin::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  QTRY_VERIFY_WITH_TIMEOUT(gone(), 5000);
}

}  // namespace
