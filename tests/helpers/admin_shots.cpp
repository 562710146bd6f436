// Renders every page of the administration panel, the preview and the QR
// dialog to PNG files, in one palette: admin_shots OUT_DIR dark|light.
// Run under a display (xvfb-run -a) so real fonts are used. HOME is pointed
// into OUT_DIR, so the machine's own configuration is never touched.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/core/wireguard.h"
#include "app/ui/admin/admin_window.h"
#include "app/ui/dialogs.h"
#include "app/ui/theme/theme.h"

namespace {

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: admin_shots OUT_DIR dark|light\n";
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString palette = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(out);
  const std::filesystem::path home = std::filesystem::path(argv[1]) / ("home-" + palette.toStdString());
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  QApplication app(argc, argv);
  obrelin::theme::apply(palette);

  obrelin::Config cfg(home / ".obrelin/config.json");
  const auto [priv, pub] = obrelin::wireguard::generate_keypair();
  auto& wg = cfg.wg();
  wg["server_endpoint"] = "vpn.exemple.fr";
  wg["server_public_key"] = obrelin::wireguard::generate_keypair().second;
  wg["client_private_key"] = priv;
  wg["client_public_key"] = pub;
  wg["client_address"] = "10.6.0.6/32";
  wg["allowed_ips"] = "10.6.0.0/24";
  wg["dns"] = "10.6.0.1";
  wg["split_dns_server"] = "10.6.0.53";
  wg["split_dns_domains"] = obrelin::Json::array({"corp.exemple", "lan"});
  cfg.save_profile("bureau");
  cfg.save_profile("maison");

  obrelin::dialogs::detail::set_scripted(true);
  obrelin::AdminWindow panel(cfg);
  panel.show();
  settle();

  const QString prefix = out + "/" + palette + "_";
  auto shot = [&](QWidget& w, const QString& name) {
    settle();
    const QString path = prefix + name + ".png";
    if (!w.grab().save(path)) std::cerr << "cannot write " << path.toStdString() << "\n";
  };
  auto* tabs = panel.findChild<QTabWidget*>("admin_tabs");
  auto* wg_tabs = panel.findChild<QTabWidget*>("wireguard_tabs");
  auto* advanced = panel.findChild<QGroupBox*>("advanced_group");

  for (bool locked : {false, true}) {
    panel.set_fields_locked(locked);
    const QString state = locked ? "locked" : "unlocked";
    tabs->setCurrentIndex(0);
    wg_tabs->setCurrentIndex(0);
    advanced->setChecked(false);
    panel.resize(720, 736);
    shot(panel, "wireguard_tunnel_" + state);
    advanced->setChecked(true);
    panel.resize(720, 1240);  // tall enough to show the unfolded group whole
    shot(panel, "wireguard_tunnel_" + state + "_advanced");
    panel.resize(720, 736);
    wg_tabs->setCurrentIndex(1);
    shot(panel, "wireguard_keys_" + state);
  }
  panel.set_fields_locked(false);
  advanced->setChecked(false);

  auto* security_tabs = panel.findChild<QTabWidget*>("security_tabs");
  tabs->setCurrentIndex(1);
  security_tabs->setCurrentIndex(0);
  shot(panel, "security_password");
  security_tabs->setCurrentIndex(1);
  shot(panel, "security_privileges");
  auto* test_tabs = panel.findChild<QTabWidget*>("test_tabs");
  tabs->setCurrentIndex(2);
  test_tabs->setCurrentIndex(0);
  shot(panel, "test_chain");
  test_tabs->setCurrentIndex(1);
  shot(panel, "test_names");
  tabs->setCurrentIndex(3);
  shot(panel, "settings");
  tabs->setCurrentIndex(4);
  shot(panel, "about");

  tabs->setCurrentIndex(0);
  wg_tabs->setCurrentIndex(0);
  obrelin::dialogs::detail::set_modal_inspector([&](QDialog& d) {
    d.show();
    settle();
    shot(d, d.objectName() == "qr_dialog" ? "qr" : "preview");
    d.hide();
  });
  panel.findChild<QPushButton*>("preview_button")->click();
  panel.findChild<QPushButton*>("qr_button")->click();
  return 0;
}
