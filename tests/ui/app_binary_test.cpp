// The real program, started as a user would: its exit codes, and a second
// launch while the first runs. Its home, runtime and temporary folders are
// the test's own.
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

QString program() { return QString::fromUtf8(OBRELIN_BINARY_DIR) + QStringLiteral("/obrelin"); }

// The process has a handler for SIGTERM (its "SigCgt" mask in /proc).
bool catches_sigterm(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1U;
  return false;
}

class AppBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    auto env = QProcessEnvironment::systemEnvironment();
    const auto at = [&](const char* sub) { return QString::fromStdString((dir_ / sub).string()); };
    env.insert(QStringLiteral("HOME"), at("home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), at("home/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), at("home/.local/share"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), at("run"));
    env.insert(QStringLiteral("TMPDIR"), at("tmp"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    std::filesystem::create_directories(dir_ / "tmp");
    env_ = env;
  }
  void start(QProcess& p, const QStringList& args) {
    p.setProcessEnvironment(env_);
    p.start(program(), args);
  }
  obrelin::testing::TempDir dir_;
  QProcessEnvironment env_;
};

TEST_F(AppBinary, HelpAndBadOptions) {
  QProcess help;
  start(help, {QStringLiteral("--help")});
  ASSERT_TRUE(help.waitForFinished(10000));
  EXPECT_EQ(help.exitCode(), 0);
  const QString out = QString::fromUtf8(help.readAllStandardOutput());
  EXPECT_TRUE(out.contains(QStringLiteral("Lancer directement en mode Administrateur"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("Désactiver l'icône systray")));

  QProcess bad;
  start(bad, {QStringLiteral("--bogus")});
  ASSERT_TRUE(bad.waitForFinished(10000));
  EXPECT_EQ(bad.exitCode(), 2);
  const QString err = QString::fromUtf8(bad.readAllStandardError());
  EXPECT_TRUE(err.startsWith(QStringLiteral("usage : obrelin"))) << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("--bogus")));
  EXPECT_TRUE(bad.readAllStandardOutput().isEmpty());
}

TEST_F(AppBinary, SecondLaunchEndsAtOnceAndTheFirstRunsOn) {
  QProcess first;
  start(first, {QStringLiteral("--no-tray")});
  ASSERT_TRUE(first.waitForStarted(5000));
  // The first copy holds the name once its socket exists.
  QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(dir_ / "run/obrelin-single-instance"), 15000);

  QProcess second;
  QElapsedTimer t;
  t.start();
  start(second, {});
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_LT(t.elapsed(), 3000);
  EXPECT_EQ(first.state(), QProcess::Running);

  // SIGTERM: the network is restored, 128 + 15. The exit guard catches it
  // once the start-up has installed it, a moment after the name is taken.
  QTRY_VERIFY_WITH_TIMEOUT(catches_sigterm(first.processId()), 15000);
  first.terminate();
  ASSERT_TRUE(first.waitForFinished(15000));
  EXPECT_EQ(first.exitCode(), 143);
}

}  // namespace
