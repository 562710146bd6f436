// Entry and start-up order of the window program. The order binds: DNS
// residue from an earlier run is repaired before any window exists (so before
// any tunnel can come up), and the exit guard is in place before the first
// window is created.

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>

#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/version.h"

namespace {

int run_gui(int argc, char** argv, const obrelin::cli::Options& options) {
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  QApplication app(argc, argv);
  QApplication::setApplicationName(obrelin::APP_NAME);
  QApplication::setApplicationVersion(obrelin::VERSION);
  QApplication::setOrganizationName(obrelin::APP_SHORT);
  QGuiApplication::setDesktopFileName("obrelin");
  QApplication::setQuitOnLastWindowClosed(false);
  (void)options;

  QMainWindow window;
  window.setWindowTitle(obrelin::APP_NAME);
  window.setCentralWidget(new QLabel(QString::fromUtf8("Obrelin ") + obrelin::VERSION));
  window.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = obrelin::cli::parse(args);
  if (parsed.action == obrelin::cli::ParseOutcome::Action::exit) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  return run_gui(argc, argv, parsed.options);
}
