// The in-tunnel update against the real lab, in the client namespace under
// Xvfb. The lab publishes the real window program as version 0.99.0; the
// program that takes the update is a copy of this test in a temporary folder,
// which runs the real window (and its single-instance guard) the way the
// program does, driven like a user: connection, access code, the banner's
// install button, the message boxes. Nothing of the update is stood in for:
// the check, the download and its digest, the rename over the running
// executable and the restart that waits for the old process to end. A
// tampered file (the server announcing a wrong digest, or the file changed
// between the check and the download) is refused with the window's failure
// box and leaves the installed program as it was.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/log.h"
#include "app/core/updater.h"
#include "app/ui/access_code_dialog.h"
#include "app/ui/exit_hooks.h"
#include "app/ui/main_window.h"
#include "app/ui/single_instance.h"
#include "app/ui/update_banner.h"
#include "lab_client.h"
#include "lab_env.h"
#include "test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace obrelin;
using obrelin::testing::capture;
using obrelin::testing::LabClientGuard;
using obrelin::testing::read_file;
using obrelin::testing::ScopedEnv;
using obrelin::testing::TempDir;
using obrelin::testing::write_file;
using obrelin::testing::write_script;

namespace {

constexpr const char* WINDOW_ROLE = "--update-lab-window";
const std::string DIGEST_FAILURE =
    "Le fichier téléchargé ne correspond pas à l'empreinte annoncée par le serveur : il est incomplet ou altéré. "
    "Rien n'a été installé.";

std::string lab_sh() { return std::string(OBRELIN_SOURCE_DIR) + "/lab/lab.sh"; }

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
  }
}

// ------------------------------------------------------------ the user's side
//
// Runs in the copy that takes the update: the program's own start (guard,
// exit hooks, window), with a driver doing what a user does. Each thing seen
// is one "key<TAB>value" line of the report.

class Driver : public QObject {
 public:
  Driver(MainWindow& window, const std::string& report, const std::string& iface, std::string tamper)
      : window_(window), report_(report, std::ios::app), tamper_(std::move(tamper)), iface_("/sys/class/net/" + iface) {
    connect(&window_, &MainWindow::update_progress, this, [this](qint64 received, qint64 total) {
      progress_ = std::to_string(received) + "/" + std::to_string(total);
    });
    tick_.setInterval(50);
    connect(&tick_, &QTimer::timeout, this, [this] { step(); });
    tick_.start();
    clock_.start();
  }
  ~Driver() override {
    if (!progress_.empty()) write("progress", progress_);
  }

 private:
  // One line each: a message's own line breaks are written as "\n".
  void write(const std::string& key, const std::string& value) {
    std::string flat;
    for (const char c : value) flat += c == '\n' ? std::string("\\n") : std::string(1, c);
    report_ << key << '\t' << flat << '\n';
    report_.flush();
  }

  // Clicked from a posted event, not from the timer: a click that opens a
  // modal box runs its loop inside the handler, and Qt does not fire a timer
  // again while its handler runs, so the box would never be answered.
  void click(QAbstractButton* button) {
    QMetaObject::invokeMethod(
        this,
        [b = QPointer<QAbstractButton>(button)] {
          if (b) QTest::mouseClick(b, Qt::LeftButton);
        },
        Qt::QueuedConnection);
  }

  // The window builds its banner with the first offer.
  bool offered() const { return window_.update_banner() != nullptr && window_.update_banner()->isVisible(); }

  void step() {
    if (clock_.elapsed() > 60000) {
      // Out at once: a box still open would hold the event loop.
      write("timeout", std::to_string(clock_.elapsed()));
      window_.prepare_quit();
      std::_Exit(2);
    }
    if (!clicked_connect_ && clock_.elapsed() > 300) {
      clicked_connect_ = true;
      click(window_.findChild<QPushButton*>(QStringLiteral("connect_button")));
    }
    if (up_at_ < 0 && fs::exists(iface_)) up_at_ = clock_.elapsed();
    // An offer the program refused (its signature does not check) never shows:
    // the check comes 2 s after the tunnel, so ten seconds without a banner say it.
    if (!install_clicked_ && up_at_ >= 0 && clock_.elapsed() - up_at_ > 10000 && !offered()) {
      write("no_banner", std::to_string(clock_.elapsed() - up_at_));
      window_.prepare_quit();
      QCoreApplication::exit(0);
      return;
    }

    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      answer(box);
      return;
    }
    if (auto* dlg = window_.findChild<AccessCodeDialog*>(); dlg && dlg->isVisible() && dlg != code_dialog_) {
      // The code as the user reads it off the authenticator.
      code_dialog_ = dlg;
      std::istringstream words(capture(lab_sh() + " code"));
      std::string addr, name, code;
      words >> addr >> name >> code;
      dlg->findChild<QLineEdit*>(QStringLiteral("code_edit"))->setText(QString::fromStdString(code));
      click(dlg->findChild<QPushButton*>(QStringLiteral("submit_button")));
      return;
    }
    if (QApplication::activeModalWidget() != nullptr) return;

    if (!install_clicked_ && offered()) {
      install_clicked_ = true;
      write("banner", window_.update_banner()->label()->text().toStdString());
      write("banner_after_up_ms", std::to_string(up_at_ < 0 ? -1 : clock_.elapsed() - up_at_));
      if (!tamper_.empty()) {
        // Changed after the server announced its digest, same size.
        std::fstream f(tamper_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(1000);
        const char c = static_cast<char>(f.get());
        f.seekp(1000);
        f.put(static_cast<char>(c ^ 0x5a));
      }
      click(window_.update_banner()->install_button());
      return;
    }
    if (failed_) {
      // The failure box is closed: the offer stays for another try.
      write("after_failure", std::string(window_.update_banner()->isVisible() ? "banner" : "no banner") + "|" +
                                 window_.update_banner()->install_button()->text().toStdString() + "|" +
                                 (window_.update_banner()->install_button()->isEnabled() ? "enabled" : "disabled"));
      window_.prepare_quit();
      QCoreApplication::exit(0);
    }
  }

  void answer(QMessageBox* box) {
    if (box == answered_) return;
    answered_ = box;
    const std::string title = box->windowTitle().toStdString();
    QAbstractButton* button = box->button(QMessageBox::Ok);
    if (box->button(QMessageBox::Yes) != nullptr) {
      const bool yes = title == "Mettre à jour Obrelin" || title == "Redémarrer Obrelin";
      button = box->button(yes ? QMessageBox::Yes : QMessageBox::No);
    }
    write("box", title + "|" + box->text().toStdString());
    // The end of an attempt that leaves this process running.
    if (title == "Mise à jour impossible" || title == "Redémarrage impossible") failed_ = true;
    click(button);
  }

  MainWindow& window_;
  std::ofstream report_;
  std::string tamper_;
  std::string iface_;
  QTimer tick_;
  QElapsedTimer clock_;
  qint64 up_at_ = -1;
  bool clicked_connect_ = false;
  bool install_clicked_ = false;
  bool failed_ = false;
  QPointer<AccessCodeDialog> code_dialog_;
  QPointer<QMessageBox> answered_;
  std::string progress_;
};

// argv: WINDOW_ROLE REPORT INTERFACE [FILE TO TAMPER WITH]
int run_window(int argc, char** argv) {
  const std::string report = argv[2];
  QApplication app(argc, argv);
  SingleInstanceGuard guard;
  if (!guard.try_acquire()) {
    std::ofstream(report, std::ios::app) << "guard\tbusy\n";
    return 3;
  }
  QApplication::setQuitOnLastWindowClosed(false);
  // A release build installs only what the publisher's key signed: here the
  // lab's key, as a build for this server would pin it.
  if (const char* key = std::getenv("OBRELIN_UPDATE_LAB_PUBKEY"))
    updater::detail::set_pinned_key_for_tests(std::string(key));
  static Config* cfg = new Config();
  const auto journal = [](const std::string& message, const std::string& kind) { log::log_event(message, kind); };
  exit_hooks::install(*cfg, journal, &app);
  auto window = std::make_unique<MainWindow>(*cfg);
  exit_hooks::set_quit_handler([w = window.get()](const std::string& reason) { w->prepare_quit(reason); });
  window->set_restart_arguments({"--no-tray"});
  window->show();
  int code = 0;
  {
    Driver driver(*window, report, argv[3], argc > 4 ? argv[4] : "");
    code = QApplication::exec();
  }
  window->prepare_quit();
  exit_hooks::set_quit_handler({});
  std::ofstream(report, std::ios::app) << "exit\t" << code << '\n';
  return code;
}

// ------------------------------------------------------------ the test's side

std::multimap<std::string, std::string> read_report(const fs::path& p) {
  std::multimap<std::string, std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& r, const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = r.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The processes running the program at `path`, by the image they run
// ("<path> (deleted)" once the file they were started from is replaced).
std::vector<pid_t> running_from(const std::string& image) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (exe_of(pid) == image) out.push_back(pid);
  }
  return out;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::kill(pid, 0) != 0;
}

struct Stat {
  ino_t inode = 0;
  mode_t mode = 0;
};
Stat stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mode & 07777};
}

class UpdateLab : public ::testing::Test {
 protected:
  void SetUp() override {
    OBRELIN_LOAD_LAB_ENV_OR_SKIP(lab_);
    ASSERT_TRUE(guard_.begin(lab_));
    iface_ = guard_.iface();

    // The lab's release of this system, replaced by the real program.
    const auto manifest = nlohmann::json::parse(read_file(fs::path(lab_["LAB_RELEASES_DIR"]) / "version.json"));
    version_ = manifest.at("version").get<std::string>();
    for (const auto& a : manifest.at("artifacts"))
      if (a.value("key", "") == "linux-x86_64") release_ = fs::path(lab_["LAB_RELEASES_DIR"]) / a.value("filename", "");
    ASSERT_FALSE(release_.empty()) << manifest.dump();
    saved_release_ = read_file(release_);
    ASSERT_FALSE(saved_release_.empty());
    published_ = read_file(OBRELIN_PROGRAM);
    ASSERT_FALSE(published_.empty());
    write_file(release_, published_);

    // The installed program: a copy of this test, outside any build tree.
    installed_ = work_ / "app/obrelin";
    fs::create_directories(installed_.parent_path());
    fs::copy_file("/proc/self/exe", installed_);
    fs::permissions(installed_, fs::perms(0755));
    original_ = read_file(installed_);
    before_ = stat_of(installed_);

    write_file(work_ / "home/.obrelin/config.json", read_file(lab_["LAB_CLIENT_CONFIG"]));
    fs::permissions(work_ / "home/.obrelin", fs::perms::owner_all);
    write_script(work_ / "bin/resolvconf", obrelin::testing::RESOLVCONF_STANDIN);
    fs::create_directories(work_ / "run");
    fs::permissions(work_ / "run", fs::perms::owner_all);
    const std::string home = (work_ / "home").string();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", home},
             {"XDG_CONFIG_HOME", home + "/.config"},
             {"XDG_DATA_HOME", home + "/.local/share"},
             {"XDG_CACHE_HOME", home + "/.cache"},
             {"XDG_STATE_HOME", home + "/.local/state"},
             {"XDG_RUNTIME_DIR", (work_ / "run").string()},
             {"PATH", (work_ / "bin").string() + ":" + std::getenv("PATH")},
             {"OBRELIN_UPDATE_LAB_PUBKEY", lab_["LAB_UPDATE_PUBKEY"]}})
      env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  void TearDown() override {
    if (iface_.empty()) return;
    // Whatever still runs from the test's folder was started by this test.
    for (const auto& image : {installed_.string(), installed_.string() + " (deleted)"})
      for (const pid_t pid : running_from(image)) {
        ::kill(pid, SIGTERM);
        if (!gone_within(pid, std::chrono::seconds(10))) ::kill(pid, SIGKILL);
      }
    if (!saved_release_.empty()) write_file(release_, saved_release_);
    sh(lab_sh() + " mode wrong_digest off >/dev/null 2>&1");
  }

  // Runs the installed copy as the window until it ends; its report.
  std::multimap<std::string, std::string> run_window(const std::string& tamper = {}) {
    const std::string report = (work_ / "report.txt").string();
    const std::string log = (work_ / "window.log").string();
    std::vector<std::string> args{installed_.string(), WINDOW_ROLE, report, iface_};
    if (!tamper.empty()) args.push_back(tamper);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      ADD_FAILURE() << "posix_spawn: " << err;
      return {};
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "la fenêtre ne s'est pas arrêtée";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto r = read_report(report);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "état " << status << "\n" << read_file(log);
    return r;
  }

  // Files beside the installed program other than itself: a download left behind.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(installed_.parent_path()))
      if (e.path() != installed_) out.push_back(e.path().filename().string());
    return out;
  }

  obrelin::testing::LabEnv lab_;
  std::string iface_;
  std::string version_;
  fs::path release_;
  std::string saved_release_;
  std::string published_;
  TempDir work_;
  fs::path installed_;
  std::string original_;
  Stat before_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // Last, so it brings the tunnel down and puts the lab back while the
  // test's environment (its resolvconf stand-in) still holds.
  LabClientGuard guard_;
};

TEST_F(UpdateLab, BannerInstallReplacesTheProgramAndRestartsIt) {
  const auto r = run_window();
  ASSERT_EQ(values(r, "exit"), std::vector<std::string>{"0"}) << ::testing::PrintToString(r);

  // The offer, about two seconds after the tunnel came up.
  const auto size_mo = std::to_string(std::lround(static_cast<double>(published_.size()) / 1048576.0));
  EXPECT_EQ(values(r, "banner"),
            std::vector<std::string>{"⬆️  Version " + version_ + " disponible (" + size_mo + " Mo)"});
  const auto after_up = values(r, "banner_after_up_ms");
  ASSERT_EQ(after_up.size(), 1u);
  EXPECT_GE(std::stoi(after_up[0]), 1900);
  EXPECT_LE(std::stoi(after_up[0]), 8000);
  EXPECT_EQ(values(r, "progress"),
            std::vector<std::string>{std::to_string(published_.size()) + "/" + std::to_string(published_.size())});

  const auto boxes = values(r, "box");
  // The boxes of the update, after the one of the access code.
  const auto first = std::find_if(boxes.begin(), boxes.end(),
                                  [](const std::string& b) { return b.starts_with("Mettre à jour Obrelin|"); });
  const std::vector<std::string> update_boxes(first, boxes.end());
  ASSERT_EQ(update_boxes.size(), 3u) << ::testing::PrintToString(boxes);
  EXPECT_TRUE(update_boxes[0].starts_with("Mettre à jour Obrelin|Installer la version " + version_ + " ?"));
  EXPECT_EQ(update_boxes[1], "Mise à jour|Mise à jour installée. Elle prendra effet au prochain démarrage de Obrelin.");
  EXPECT_TRUE(update_boxes[2].starts_with("Redémarrer Obrelin|La nouvelle version est en place."));

  // Put in place in one rename: a new file at the same path, the one published.
  const Stat after = stat_of(installed_);
  EXPECT_NE(after.inode, before_.inode);
  EXPECT_EQ(after.mode, 0755u);
  EXPECT_TRUE(read_file(installed_) == published_) << "le programme installé n'est pas celui publié";
  EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());

  // The new program runs from that path once the old one has ended, with the
  // arguments it was started with (and, the tunnel being up, the one that
  // brings it back), and holds the single-instance name: a second start
  // knocks and ends at once.
  std::vector<pid_t> restarted;
  for (int i = 0; i < 150 && restarted.empty(); ++i) {
    restarted = running_from(installed_.string());
    if (restarted.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(restarted.size(), 1u) << "aucun programme redémarré depuis " << installed_;
  const pid_t pid = restarted[0];
  EXPECT_TRUE(running_from(installed_.string() + " (deleted)").empty()) << "l'ancien programme tourne encore";
  std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline, installed_.string() + '\0' + "--no-tray" + '\0' + "--reconnect" + '\0');
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(::kill(pid, 0), 0) << "le programme redémarré s'est arrêté";
  EXPECT_EQ(std::system(("timeout 10 " + installed_.string() + " --no-tray >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(::kill(pid, 0), 0);

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(15))) << "le programme redémarré ne s'arrête pas";
}

// The server announcing a digest that is not the file's, and a file changed
// after the server announced its digest: both refused before anything moves.
// The wrong digest does not match what the publisher signed: with the key
// pinned, the offer is refused at the check and never shown.
struct Tampering {
  const char* name;
  bool wrong_digest_mode;
  bool change_file_after_check;
};

class UpdateLabTampered : public UpdateLab, public ::testing::WithParamInterface<Tampering> {};

TEST_P(UpdateLabTampered, ShowsTheFailureAndReplacesNothing) {
  if (GetParam().wrong_digest_mode) sh(lab_sh() + " mode wrong_digest on >/dev/null 2>&1");
  const auto r = run_window(GetParam().change_file_after_check ? release_.string() : std::string());
  ASSERT_EQ(values(r, "exit"), std::vector<std::string>{"0"}) << ::testing::PrintToString(r);
  if (GetParam().wrong_digest_mode) {
    EXPECT_TRUE(values(r, "banner").empty()) << ::testing::PrintToString(r);
    EXPECT_EQ(values(r, "no_banner").size(), 1u) << ::testing::PrintToString(r);
    EXPECT_TRUE(read_file(installed_) == original_) << "le programme installé a changé";
    EXPECT_EQ(stat_of(installed_).inode, before_.inode);
    EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
    return;
  }
  ASSERT_EQ(values(r, "banner").size(), 1u) << ::testing::PrintToString(r);

  std::vector<std::string> update_boxes;
  for (const auto& b : values(r, "box"))
    if (!b.starts_with("Accès ouvert|")) update_boxes.push_back(b);
  ASSERT_EQ(update_boxes.size(), 2u) << ::testing::PrintToString(update_boxes);
  EXPECT_TRUE(update_boxes[0].starts_with("Mettre à jour Obrelin|"));
  EXPECT_EQ(update_boxes[1], "Mise à jour impossible|" + DIGEST_FAILURE);
  EXPECT_EQ(values(r, "after_failure"), std::vector<std::string>{"banner|MAJ|enabled"});
  EXPECT_NE(read_file(work_ / "home/.obrelin/events.json").find("Mise à jour : " + DIGEST_FAILURE), std::string::npos);

  const Stat after = stat_of(installed_);
  EXPECT_EQ(after.inode, before_.inode);
  EXPECT_EQ(after.mode, before_.mode);
  EXPECT_TRUE(read_file(installed_) == original_) << "le programme installé a changé";
  EXPECT_TRUE(strays().empty()) << ::testing::PrintToString(strays());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(running_from(installed_.string()).empty()) << "un programme a été redémarré";
}

INSTANTIATE_TEST_SUITE_P(, UpdateLabTampered,
                         ::testing::Values(Tampering{"WrongDigestAnnounced", true, false},
                                           Tampering{"FileChangedAfterCheck", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == WINDOW_ROLE) return run_window(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
