// The connection chain run from the panel's Test tab against the lab: once on
// a healthy tunnel with access open, once with a wrong server key. Both
// reports are saved as pictures (build folder, screenshots/lab) for a look.
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/wireguard.h"
#include "app/ui/admin/admin_window.h"
#include "app/ui/dialogs.h"
#include "app/ui/theme/theme.h"
#include "lab_client.h"
#include "lab_env.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace obrelin;
using obrelin::testing::capture;
using obrelin::testing::LabClientGuard;
using obrelin::testing::read_file;
using obrelin::testing::TempDir;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class AdminDiagnosisLab : public ::testing::Test {
 protected:
  void SetUp() override {
    OBRELIN_LOAD_LAB_ENV_OR_SKIP(lab_);
    ASSERT_TRUE(guard_.begin(lab_));
    iface_ = guard_.iface();
    // The lab's own client sheet, in the home the test was started with.
    static const std::string lab_home = std::getenv("HOME");
    sheet_ = nlohmann::json::parse(read_file(lab_home + "/.obrelin/config.json"))["wg"];
    LabClientGuard::use_own_home(home_.path(), bin_.path());
    dialogs::detail::set_scripted(true);
    shots_ = QString::fromUtf8(OBRELIN_BINARY_DIR) + "/screenshots/lab";
    QDir().mkpath(shots_);
  }
  void TearDown() override { dialogs::detail::clear(); }

  std::string lab_sh() const { return LabClientGuard::lab_script(); }

  // Quarantine drops names: access is opened as the window would.
  void open_access() {
    ASSERT_EQ(sh(lab_sh() + " mode duration_s 120 >/dev/null"), 0);
    std::istringstream words(capture(lab_sh() + " code"));
    std::string addr, name, code;
    words >> addr >> name >> code;
    ASSERT_EQ(code.size(), 6u);
    const auto reply = capture("curl -s -H 'Content-Type: application/json' -d '{\"code\":\"" + code + "\"}' " +
                               lab_["LAB_API_URL"] + "/api/session");
    ASSERT_NE(reply.find("access_until"), std::string::npos) << reply;
  }

  void tunnel_up() {
    ASSERT_EQ(sh("wg-quick up " + iface_ + " >/dev/null 2>&1"), 0);
    for (int i = 0; i < 50; ++i) {
      const auto out = capture("wg show " + iface_ + " latest-handshakes 2>/dev/null");
      const auto tab = out.find('\t');
      if (tab != std::string::npos && std::atoll(out.c_str() + tab + 1) > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "pas de handshake";
  }

  // Runs the chain from the tab's button; the report's text and style.
  void run_from_the_tab(Config& cfg, const QString& shot, QString* report, QString* style) {
    AdminWindow panel(cfg);
    panel.resize(720, 900);
    panel.show();
    panel.findChild<QTabWidget*>(QStringLiteral("admin_tabs"))->setCurrentIndex(2);
    auto* button = panel.findChild<QPushButton*>(QStringLiteral("run_diagnostic"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(button->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!panel.worker_running(), 90000);
    QTest::qWait(200);
    panel.grab().save(shots_ + "/" + shot + ".png");
    auto* view = panel.findChild<QTextEdit*>(QStringLiteral("diagnostic_result"));
    *style = view->styleSheet();
    *report = view->toPlainText();
  }

  Config config_from_sheet() {
    Config cfg;
    for (auto it = sheet_.begin(); it != sheet_.end(); ++it) cfg.wg()[it.key()] = it.value();
    cfg.wg()["interface_name"] = iface_;
    cfg.save();
    return cfg;
  }

  obrelin::testing::LabEnv lab_;
  nlohmann::json sheet_;
  std::string iface_;
  TempDir home_;
  TempDir bin_;
  QString shots_;
  // Last, so it puts the lab back while the test's stand-ins still exist.
  LabClientGuard guard_;
};

TEST_F(AdminDiagnosisLab, AHealthyTunnelRunsTheWholeChain) {
  Config cfg = config_from_sheet();
  tunnel_up();
  open_access();
  QString report, style;
  run_from_the_tab(cfg, "diagnosis_healthy", &report, &style);
  EXPECT_TRUE(report.startsWith(QStringLiteral("✅ Chaîne de connexion complète"))) << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("Résolution DNS dans le tunnel"))) << report.toStdString();
  EXPECT_FALSE(report.contains(QStringLiteral("❌"))) << report.toStdString();
  EXPECT_NE(style, theme::result_view_style(QStringLiteral("fail")));
}

TEST_F(AdminDiagnosisLab, AWrongServerKeyBlocksAtTheHandshake) {
  Config cfg = config_from_sheet();
  cfg.wg()["server_public_key"] = wireguard::generate_keypair().second;
  cfg.save();
  QString report, style;
  run_from_the_tab(cfg, "diagnosis_wrong_server_key", &report, &style);
  EXPECT_TRUE(report.startsWith(QStringLiteral("⛔ Blocage : Négociation du handshake"))) << report.toStdString();
  EXPECT_EQ(style, theme::result_view_style(QStringLiteral("fail")));
  EXPECT_FALSE(fs::exists("/sys/class/net/" + iface_));  // the chain never brings the tunnel up
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
