/*
 * Checks the decisions behind the window and the tray with fixed times and hand-made inputs,
 * without a server or a tunnel. Most tests pass a plain state struct to a free function, which
 * updates it and returns journal lines, a follow-up or the next action for the caller to carry
 * out; the order of the calls therefore matters within a test. The presenter tests turn a snapshot
 * into the French texts and colour roles. The connection task tests also write session history,
 * redirected to a temporary directory with a frozen clock. The expected clock texts rest on NOW
 * and on the time zone being UTC.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/history.h"
#include "app/core/log.h"
#include "app/flows/access.h"
#include "app/flows/connection.h"
#include "app/flows/status_view.h"
#include "test_support.h"

using namespace obrelin;
using namespace obrelin::flows;
using obrelin::testing::TempDir;
using obrelin::testing::write_file;
using std::chrono::seconds;

namespace {

// Local time is UTC for every case here, so "today" and the clock texts are fixed.
class UtcClock : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered while statics are initialised, before the tests run, so the time zone is set ahead of
// the first case. GoogleTest takes ownership of the object and deletes it.
const auto* const utc_env = ::testing::AddGlobalTestEnvironment(new UtcClock);

// 2026-03-14 10:00:00 UTC
const TimePoint NOW = Clock::from_time_t(1773482400);

// The defaults describe a server that really replied about an enrolled machine, so answer(false,
// ...) alone means quarantine. Passing false for authoritative plays a server that gave no usable
// reply. The end comes last here but third in AuthResult.
vpn_session::AuthResult answer(bool ok, std::string msg, bool authoritative = true, bool enrolled = true,
                               std::optional<TimePoint> until = std::nullopt) {
  return {ok, std::move(msg), until, authoritative, enrolled};
}

// ---- remaining time and the access row ----

TEST(RemainingText, RoundsToTheNearestMinuteAndNeverGoesBelowZero) {
  // From 30 s on, the text counts whole minutes after rounding: 89 s gives (89 + 30) / 60 = 1 and
  // 90 s gives 2. Rounding comes before the split into hours, so 59 min 30 s reads as 1 h 00 min
  // and not as 60 min. Hours are not turned into days.
  struct Case {
    const char* name;
    long long left_s;
    const char* expected;
  } cases[] = {
      {"end in the past", -90, "0 s"},         {"end now", 0, "0 s"},
      {"29 s stays seconds", 29, "29 s"},      {"30 s rounds up to a minute", 30, "1 min"},
      {"89 s is one minute", 89, "1 min"},     {"90 s rounds to two", 90, "2 min"},
      {"59 min 29 s", 59 * 60 + 29, "59 min"}, {"59 min 30 s becomes an hour", 59 * 60 + 30, "1 h 00 min"},
      {"1 h 05", 3900, "1 h 05 min"},          {"a day and a bit", 25 * 3600 + 600, "25 h 10 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_text(NOW + seconds(c.left_s), NOW), c.expected) << c.name;
}

TEST(AccessRow, FirstMatchingRowWins) {
  AccessState open_no_end;
  open_no_end.open = true;
  AccessState open_until = open_no_end;
  open_until.until = NOW + seconds(3900);
  AccessState open_tomorrow = open_no_end;
  open_tomorrow.until = NOW + seconds(26 * 3600);
  AccessState expired = open_no_end;
  expired.until = NOW;  // the boundary itself is past
  AccessState not_enrolled;
  not_enrolled.enrolled = false;
  // Left at its defaults: enrolled has not been set either way. That is a third case beside false,
  // which gives the not enrolled text, and true, which gives quarantine when access is closed.
  AccessState unknown;
  AccessState quarantine;
  quarantine.enrolled = true;

  // The rows run from the strongest condition to the weakest. A tunnel that is down hides even an
  // open access and asks for no code; with the tunnel up, a code is needed in each row where
  // access is not open. The end shows a clock time alone when it falls today (10:00 plus 3900 s is
  // 11:05) and gains the date when it falls on another day (plus 26 h is 15/03 at 12:00).
  struct Case {
    const char* name;
    bool up;
    AccessState s;
    const char* text;
    bool code_needed;
  } cases[] = {
      {"tunnel down hides everything", false, open_until, "—", false},
      {"open without end", true, open_no_end, "Ouvert ✓", false},
      {"open until today", true, open_until, "Ouvert ✓ jusqu'à 11:05 (reste 1 h 05 min)", false},
      {"open until another day", true, open_tomorrow, "Ouvert ✓ jusqu'à 15/03 à 12:00 (reste 26 h 00 min)", false},
      {"expired exactly at its end", true, expired, "Autorisation expirée (code requis)", true},
      {"not enrolled", true, not_enrolled, "Non géré par le serveur", true},
      {"nobody has spoken", true, unknown, "Non vérifié", true},
      {"quarantine", true, quarantine, "Quarantaine (code requis)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_state_text(c.up, c.s, NOW), c.text) << c.name;
    EXPECT_EQ(access_code_needed(c.up, c.s, NOW), c.code_needed) << c.name;
  }
}

// The limit itself counts as stale: 59 s after the last probe the answer still holds, at 60 s it
// does not. A state with no probe time is stale from the start.
TEST(AccessPredicates, StaleAfterSixtySecondsOrWhenNeverConfirmed) {
  AccessState s;
  EXPECT_TRUE(access_stale(s, NOW));
  s.probed_at = NOW - seconds(59);
  EXPECT_FALSE(access_stale(s, NOW));
  s.probed_at = NOW - seconds(60);
  EXPECT_TRUE(access_stale(s, NOW));
}

TEST(AccessPredicates, TunnelDownResetsThePictureButNotAPendingWish) {
  // Each field is given a value other than its default, so the comparison of whole structs catches
  // one that reset_access leaves behind. A new field of AccessState has to be set here too, or the
  // test can't notice it. Only probe_prompt is meant to survive.
  AccessState s;
  s.open = true;
  s.until = NOW;
  s.probed_at = NOW;
  s.denials = 2;
  s.message = "ok";
  s.enrolled = true;
  s.probe_retried = true;
  s.probe_prompt = true;
  reset_access(s);
  AccessState expected;
  expected.probe_prompt = true;
  EXPECT_EQ(s, expected);
}

// ---- probes ----

TEST(Probe, MergesTheWishToPromptWithAProbeInFlight) {
  // request_probe takes the wish to prompt and whether a probe is already running, and returns
  // whether to start one. The second call starts nothing, yet its wish is kept in the state. The
  // reply to the silent probe then opens the dialog and uses up the wish.
  AccessState s;
  EXPECT_TRUE(request_probe(s, false, false));  // the refresh's rising edge starts a silent probe
  EXPECT_FALSE(request_probe(s, true, true));   // the task's end asks with a prompt: merged
  EXPECT_TRUE(s.probe_prompt);
  s.enrolled = true;
  const auto out = apply_probe_reply(s, answer(false, "Accès fermé", true, true), NOW);
  EXPECT_EQ(out.follow_up, ProbeFollowUp::open_dialog);
  EXPECT_FALSE(s.probe_prompt);
}

TEST(Probe, SilentServerRepeatsOnceThenOpensTheDialog) {
  // The first silent reply asks for a repeat and keeps the wish to prompt, with nothing in the
  // journal. The second one in a row stops waiting and opens the dialog, and probe_retried is
  // cleared so that a later probe has its own repeat.
  AccessState s;
  request_probe(s, true, false);
  auto out = apply_probe_reply(s, answer(false, "injoignable", false), NOW);
  EXPECT_EQ(out.follow_up, ProbeFollowUp::retry_later);
  EXPECT_TRUE(out.journal.empty());
  EXPECT_TRUE(s.probe_prompt);
  ASSERT_TRUE(retry_probe_due(s, false, true));
  request_probe(s, true, false);
  out = apply_probe_reply(s, std::nullopt, NOW + seconds(3));  // no result at all: silent as well
  EXPECT_EQ(out.follow_up, ProbeFollowUp::open_dialog);
  EXPECT_FALSE(s.probe_retried);
}

TEST(Probe, RepeatIsDroppedWhenTheTunnelWentDownOrTheProgramQuits) {
  // Either condition is enough by itself: quitting with the tunnel up, or a tunnel that is down
  // while the program runs on. The wish is cleared as well, so it can't open a dialog after some
  // later probe.
  for (const auto& [quitting, up] : {std::pair{true, true}, std::pair{false, false}}) {
    AccessState s;
    s.probe_prompt = true;
    EXPECT_FALSE(retry_probe_due(s, quitting, up));
    EXPECT_FALSE(s.probe_prompt);
  }
}

// Enrolment is looked at before the wish to prompt, so no dialog opens although one was asked for.
// A fixed line takes the place of the server's own message. The access row still reports that a
// code is needed.
TEST(Probe, NotEnrolledJournalsOnceAndOpensNoDialog) {
  AccessState s;
  request_probe(s, true, false);
  const auto out = apply_probe_reply(s, answer(false, "Accès fermé (code 401)", true, false), NOW);
  EXPECT_EQ(out.follow_up, ProbeFollowUp::none);
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.journal[0], (JournalLine{"Ce poste n'est pas enrôlé sur le serveur d'authentification", "warning"}));
  EXPECT_EQ(access_state_text(true, s, NOW), "Non géré par le serveur");
  EXPECT_TRUE(access_code_needed(true, s, NOW));
}

// Same closed answer as in the prompting case, but nobody asked for a dialog, so the journal names
// the button instead. The server's own message is not repeated.
TEST(Probe, WithoutPromptQuarantineOnlyJournalsTheButtonHint) {
  AccessState s;
  request_probe(s, false, false);
  const auto out = apply_probe_reply(s, answer(false, "fermé"), NOW);
  EXPECT_EQ(out.follow_up, ProbeFollowUp::none);
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.journal[0].message, "Code d'accès requis — bouton « Saisir le code d'accès »");
  EXPECT_EQ(access_state_text(true, s, NOW), "Quarantaine (code requis)");
}

TEST(Probe, OpenAccessSurvivesTwoSilentProbesAndTheThirdClosesIt) {
  // Silence is not a refusal: the first two silent replies change neither the row nor the journal,
  // and only the third in a row closes the access with a warning. No end was announced here, so
  // expiry plays no part. A missing result counts the same as an answer that is not authoritative.
  AccessState s;
  auto out = apply_probe_reply(s, answer(true, "Accès ouvert"), NOW);
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.journal[0].kind, "success");
  for (int i = 1; i <= 2; ++i) {
    out = apply_probe_reply(s, answer(false, "muet", false), NOW + seconds(60 * i));
    EXPECT_TRUE(out.journal.empty());
    EXPECT_EQ(access_state_text(true, s, NOW), "Ouvert ✓") << i;
  }
  out = apply_probe_reply(s, std::nullopt, NOW + seconds(180));
  ASSERT_EQ(out.journal.size(), 1u);
  EXPECT_EQ(out.journal[0],
            (JournalLine{"Serveur d'authentification sans réponse — accès distant à reconfirmer", "warning"}));
  EXPECT_EQ(out.follow_up, ProbeFollowUp::none);
  EXPECT_FALSE(s.open);
}

// Periodic probes of an open access would fill the journal, so a success line is written only when
// its text differs from the previous one.
TEST(Probe, RepeatedOpenAnswersJournalOnlyANewMessage) {
  AccessState s;
  EXPECT_EQ(apply_probe_reply(s, answer(true, "Accès ouvert"), NOW).journal.size(), 1u);
  EXPECT_TRUE(apply_probe_reply(s, answer(true, "Accès ouvert"), NOW).journal.empty());
  EXPECT_EQ(apply_probe_reply(s, answer(true, "Accès prolongé"), NOW).journal.size(), 1u);
}

TEST(Probe, ServerClosingAnOpenAccessSaysSoWithoutADialog) {
  // A refusal by the server itself takes effect at once, unlike silence, which is borne twice. A
  // pending wish to prompt doesn't open the dialog in this case. The server's message is journaled
  // when there is one; an empty one is replaced by the standard sentence.
  for (const std::string msg : {"", "Accès révoqué"}) {
    AccessState s;
    apply_probe_reply(s, answer(true, "ouvert"), NOW);
    s.probe_prompt = true;
    const auto out = apply_probe_reply(s, answer(false, msg), NOW);
    EXPECT_EQ(out.follow_up, ProbeFollowUp::none);
    ASSERT_EQ(out.journal.size(), 1u);
    EXPECT_EQ(out.journal[0].message, msg.empty() ? "Accès distant refermé par le serveur — code à ressaisir" : msg);
    EXPECT_FALSE(s.open);
  }
}

// ---- the code dialog's outcome ----

TEST(CodeDialog, AcceptedOpensAccessAndCancelledSaysWhy) {
  AccessState s;
  // An accepted code counts as a confirmation by the server: it sets probed_at too, so the access
  // is not stale right afterwards.
  auto lines = apply_code_dialog_result(s, {true, "Code accepté", NOW + seconds(3600)}, NOW);
  EXPECT_EQ(lines, (std::vector<JournalLine>{{"Code accepté", "success"}}));
  EXPECT_TRUE(access_valid(s, NOW));
  EXPECT_EQ(s.probed_at, NOW);

  AccessState closed;
  // An empty message means the dialog was left without an answer and gets the standard line; a
  // message from a refused code is journaled as it stands. Neither opens the access.
  EXPECT_EQ(apply_code_dialog_result(closed, {false, "", {}}, NOW),
            (std::vector<JournalLine>{{"Authentification abandonnée — accès distant fermé", "warning"}}));
  EXPECT_EQ(apply_code_dialog_result(closed, {false, "Code refusé", {}}, NOW),
            (std::vector<JournalLine>{{"Code refusé", "warning"}}));
  EXPECT_FALSE(closed.open);
}

TEST(CodeDialog, AnnouncementWithAndWithoutEnd) {
  // 5400 s after 10:00 is 11:30, and the same span reads as 1 h 30 min. The date is written out
  // even when the end falls today, unlike in the access row.
  EXPECT_EQ(announcement_text(NOW + seconds(5400), NOW),
            "Code accepté.\n\nAccès au réseau distant ouvert jusqu'au 14/03/2026 à 11:30 (soit 1 h 30 min).");
  EXPECT_EQ(announcement_text(std::nullopt, NOW),
            "Code accepté.\n\nAccès au réseau distant ouvert. Le serveur n'a pas annoncé d'échéance.");
}

TEST(CodeDialog, TrafficVerificationLines) {
  // A blank address gives no line at all, whatever the result of the check. Otherwise the address
  // is trimmed before it is put into the text. A failed check and one without a result lead to the
  // same warning.
  EXPECT_FALSE(reach_reply_line("  ", true));
  EXPECT_EQ(reach_reply_line(" 10.8.0.1 ", true),
            (JournalLine{"Trafic vers le réseau distant confirmé (10.8.0.1)", "success"}));
  for (const auto& r : {std::optional<bool>(false), std::optional<bool>()})
    EXPECT_EQ(reach_reply_line("10.8.0.1", r),
              (JournalLine{"Code accepté, mais 10.8.0.1 reste injoignable : le serveur a enregistré l'autorisation "
                           "sans que le trafic passe. Prévenez l'administrateur.",
                           "warning"}));
}

// ---- automatic reconnection ----

ReconnectInputs dropped() { return {true, false, false, true, false}; }

TEST(Reconnect, SuspendedAfterFiveFailuresWithOneMessage) {
  ReconnectState s;
  // Without this call the tunnel would never have been seen up, and no attempt would be made. Of
  // the nine ticks, five connect and fail; the other four start nothing, and the suspension is
  // journaled once rather than on each of them.
  note_tunnel_up(s);
  std::vector<std::string> journal;
  int attempts = 0;
  for (int tick = 0; tick < 9; ++tick) {
    const auto d = check_reconnect(s, dropped());
    for (const auto& l : d.journal) journal.push_back(l.message);
    if (d.action == ReconnectAction::connect) {
      ++attempts;
      note_connect_result(s, false);
    }
  }
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "Auto-reconnexion suspendue après 5 échecs"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "Auto-reconnexion…"), 5);

  note_tunnel_up(s);  // seen up again (or a connection that succeeded): re-enabled
  EXPECT_EQ(check_reconnect(s, dropped()).action, ReconnectAction::connect);
}

TEST(Reconnect, ActsOnlyOnATunnelThatDroppedByItself) {
  // The five inputs are, in order: option on, quitting, task running, configured, tunnel up. Each
  // blocked row changes one thing from the dropped case, either an input or a flag of the state,
  // so a failure points at the condition that was ignored.
  struct Case {
    const char* name;
    ReconnectInputs in;
    bool seen_up;
    bool user_stopped;
    bool connects;
  } cases[] = {
      {"dropped", dropped(), true, false, true},
      {"never up in this run (auto-connect off)", dropped(), false, false, false},
      {"the user disconnected", dropped(), true, true, false},
      {"option off", {false, false, false, true, false}, true, false, false},
      {"quitting", {true, true, false, true, false}, true, false, false},
      {"a task runs", {true, false, true, true, false}, true, false, false},
      {"not configured", {true, false, false, false, false}, true, false, false},
      {"tunnel up", {true, false, false, true, true}, true, false, false},
  };
  for (const auto& c : cases) {
    ReconnectState s;
    s.seen_up = c.seen_up;
    s.user_stopped = c.user_stopped;
    EXPECT_EQ(check_reconnect(s, c.in).action == ReconnectAction::connect, c.connects) << c.name;
  }
  // A connection asked for by the user lifts an earlier stop, so a drop after it is repaired
  // again.
  ReconnectState s{0, true, true};
  note_user_connect(s);
  EXPECT_EQ(check_reconnect(s, dropped()).action, ReconnectAction::connect);
}

TEST(Reconnect, PeriodFromTheSetting) {
  TempDir dir;
  // value is pasted as raw JSON, which keeps its type: the text "20" in quotes is not taken for a
  // number. Anything unusable falls back to 15 s, negative numbers included. A fraction is cut to
  // whole seconds before the conversion, so 20.7 gives 20000 ms and not 20700.
  struct Case {
    const char* name;
    const char* value;
    int ms;
  } cases[] = {{"absent", nullptr, 15000}, {"zero", "0", 15000},   {"empty", "\"\"", 15000},
               {"text", "\"20\"", 15000},  {"whole", "30", 30000}, {"fraction", "20.7", 20000},
               {"negative", "-5", 15000}};
  for (const auto& c : cases) {
    write_file(dir / "config.json", std::string("{\"ui\": {\"autostart\": false") +
                                        (c.value ? std::string(", \"reconnect_interval\": ") + c.value : "") + "}}");
    const Config cfg(dir / "config.json", Config::ReadOnly{});
    EXPECT_EQ(reconnect_period_ms(cfg), c.ms) << c.name;
  }
}

// ---- presenters ----

TEST(StatusPresenter, ConnectedAndDisconnected) {
  // The record holds wg's wording; the window reads French.
  const auto up = present_status({true, "1.21 KiB", "3.00 MiB", "1 minute, 5 seconds ago"});
  EXPECT_EQ(up.badge_text, "● Connecté");
  EXPECT_EQ(up.badge_role, "OK_TEXT");
  EXPECT_EQ(up.button_text, "Se déconnecter");
  EXPECT_EQ(up.button_role, "FAIL_SOLID");
  EXPECT_EQ(up.button_hover_role, "FAIL_SOLID");
  // Only the unit and the decimal sign are translated; the figures themselves are not
  // recalculated.
  EXPECT_EQ(up.rx_tx, "↓ 1,21 Ko  ↑ 3,00 Mo");
  EXPECT_EQ(up.handshake, "il y a 1 min 5 s");
  // Counters and handshake are filled in on purpose: with the tunnel down they are old values, and
  // the view has to show dashes instead of them.
  const auto down = present_status({false, "1.2 KB", "3.0 MB", "x"});
  EXPECT_EQ(down.badge_text, "● Déconnecté");
  EXPECT_EQ(down.button_text, "Se connecter");
  EXPECT_EQ(down.button_hover_role, "OK_HOVER");
  EXPECT_EQ(down.rx_tx, "—");
  EXPECT_EQ(down.handshake, "—");
  EXPECT_EQ(down.duration_role, "TEXT_FAINT");
}

// The second argument is the age of the last handshake in seconds, with -1 for none so far. It
// gives a word of its own only while the tunnel is up; when it is down the dash wins, even with
// -1.
TEST(StatusPresenter, HandshakeRowSaysWhenNoneEverCompleted) {
  const wireguard::StatusInfo up{true, "0 B", "1.2 KB", ""};
  EXPECT_EQ(present_status(up, -1).handshake, "jamais");
  EXPECT_EQ(present_status({true, "0 B", "0 B", "5 seconds ago"}, 5).handshake, "il y a 5 s");
  EXPECT_EQ(present_status({false, "0 B", "0 B", ""}, -1).handshake, "—");
}

TEST(StatusPresenter, OneStateForTheStatusRowAndTheTray) {
  using A = AccessKind;
  using T = TaskKind;
  using I = StateIcon;
  // Four levels decide, strongest first: a running task, the tunnel being down, a handshake that
  // never took place (-1), then the access. An unknown handshake age or an access not asked for
  // yet raises no warning. The button is disabled only while a task runs, and the connecting icon
  // also stands for the warning states.
  struct Case {
    const char* name;
    StateInput in;
    const char* badge;
    const char* role;
    I icon;
    const char* button;
    bool enabled;
    const char* tooltip;
  } cases[] = {
      {"down",
       {false, T::none, std::nullopt, A::tunnel_down},
       "● Déconnecté",
       "FAIL_TEXT",
       I::disconnected,
       "Se connecter",
       true,
       "Obrelin — Déconnecté"},
      {"connecting",
       {false, T::connecting, std::nullopt, A::tunnel_down},
       "● Connexion…",
       "WARN_TEXT",
       I::connecting,
       "Connexion…",
       false,
       "Obrelin — Connexion…"},
      {"disconnecting",
       {true, T::disconnecting, 3, A::open},
       "● Déconnexion…",
       "WARN_TEXT",
       I::connecting,
       "Déconnexion…",
       false,
       "Obrelin — Déconnexion…"},
      {"up, open",
       {true, T::none, 3, A::open_until},
       "● Connecté",
       "OK_TEXT",
       I::connected,
       "Se déconnecter",
       true,
       "Obrelin — Connecté"},
      {"up, handshake unknown, access not asked yet",
       {true, T::none, std::nullopt, A::unknown},
       "● Connecté",
       "OK_TEXT",
       I::connected,
       "Se déconnecter",
       true,
       "Obrelin — Connecté"},
      {"up, quarantine",
       {true, T::none, 3, A::quarantine},
       "● Connecté — en quarantaine",
       "WARN_TEXT",
       I::connecting,
       "Se déconnecter",
       true,
       "Obrelin — Connecté, en quarantaine (code requis)"},
      {"up, expired",
       {true, T::none, 3, A::expired},
       "● Connecté — accès expiré",
       "WARN_TEXT",
       I::connecting,
       "Se déconnecter",
       true,
       "Obrelin — Connecté, accès expiré (code requis)"},
      {"up, no handshake ever wins over access",
       {true, T::none, -1, A::quarantine},
       "● Connexion non établie",
       "WARN_TEXT",
       I::connecting,
       "Se déconnecter",
       true,
       "Obrelin — Connexion non établie (aucune réponse du serveur)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StateView v = present_state(c.in);
    EXPECT_EQ(v.badge_text, c.badge);
    EXPECT_EQ(v.badge_role, c.role);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.button_text, c.button);
    EXPECT_EQ(v.button_enabled, c.enabled);
    EXPECT_EQ(v.tray_tooltip, c.tooltip);
    // The tray line is the badge text with a wider gap after the dot. The prefix is measured with
    // size() because the dot takes several bytes in UTF-8, so a count of characters would cut it
    // in the middle.
    EXPECT_EQ(v.tray_status, "●  " + v.badge_text.substr(std::string("● ").size()));
  }
}

// The window's sheet holds a rule for each listed role only: a role outside
// the list would paint the state in the previous state's colours.
TEST(StatusPresenter, EveryStateRoleIsListed) {
  using A = AccessKind;
  const auto& roles = state_roles();
  // Generic because the lists hold different types: names for the badge and the duration, pairs
  // for the button.
  const auto listed = [](const auto& list, const auto& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  // Goes through all 2 x 3 x 3 x 7 = 126 combinations, also those that can't occur together, such
  // as a tunnel that is down with open access. A new TaskKind or AccessKind has to be added to
  // these lists by hand.
  for (const bool up : {false, true})
    for (const TaskKind task : {TaskKind::none, TaskKind::connecting, TaskKind::disconnecting})
      for (const std::optional<long long> age : {std::optional<long long>{}, std::optional<long long>{-1}, {3}})
        for (const A access :
             {A::tunnel_down, A::open, A::open_until, A::expired, A::not_enrolled, A::unknown, A::quarantine}) {
          const StateView v = present_state({up, task, age, access});
          SCOPED_TRACE(v.badge_text + " / " + v.button_text);
          EXPECT_TRUE(listed(roles.badge, v.badge_role)) << v.badge_role;
          // The role and its hover role are looked up as a pair: two roles that are listed, but
          // not with each other, would still fail.
          EXPECT_TRUE(listed(roles.button, std::pair(v.button_role, v.button_hover_role))) << v.button_role;
          EXPECT_TRUE(listed(roles.duration, v.duration_role)) << v.duration_role;
        }
}

TEST(StatusPresenter, Summary) {
  TempDir dir;
  write_file(
      dir / "config.json",
      R"({"wg": {"server_endpoint": "vpn.example", "server_port": 443, "client_address": ""}, "ui": {"autostart": false}})");
  const Config cfg(dir / "config.json", Config::ReadOnly{});
  // An empty client address is shown as a dash, and a missing interface name falls back to obn0.
  EXPECT_EQ(present_summary(cfg), (SummaryView{"vpn.example:443", "obn0", "—"}));
  write_file(dir / "config.json",
             R"({"wg": {"interface_name": "wg7", "client_address": "10.0.0.2/32"}, "ui": {"autostart": false}})");
  // A second object is needed because the first was read from the earlier contents. Without an
  // endpoint the whole server field is a dash, with no port left standing alone.
  const Config other(dir / "config.json", Config::ReadOnly{});
  EXPECT_EQ(present_summary(other), (SummaryView{"—", "wg7", "10.0.0.2/32"}));
}

// ---- connection task ----

class ConnectionTask : public ::testing::Test {
 protected:
  // History directory and clock are settings shared by the whole process, so TearDown puts both
  // back. The directory is released there before dir_ goes away with the fixture.
  void SetUp() override {
    history::detail::set_dir(dir_.path());
    history::detail::set_clock(1773482400);
    write_file(
        dir_ / "config.json",
        R"({"active_profile": "Bureau", "wg": {"server_endpoint": "198.51.100.1"}, "ui": {"autostart": false}})");
  }
  void TearDown() override {
    history::detail::set_dir({});
    history::detail::set_clock(0);
  }
  TempDir dir_;
  std::vector<JournalLine> seen_;
  JournalFn sink_ = [this](const std::string& m, const std::string& k) { seen_.push_back({m, k}); };
};

TEST_F(ConnectionTask, SuccessOpensASessionAndJournalsTheExtraLinesAsOneWarning) {
  const Config cfg(dir_ / "config.json", Config::ReadOnly{});
  // The first line of a successful result is replaced by a text that names the endpoint. The lines
  // after it are kept together as one warning, so the two DNS lines make a single entry.
  const auto r = finish_connect(cfg, {true, "Tunnel WireGuard activé\nDNS : a\nDNS : b"}, sink_);
  ASSERT_TRUE(r.session_id);
  EXPECT_EQ(seen_, (std::vector<JournalLine>{{"Connexion établie → 198.51.100.1", "success"},
                                             {"DNS : a\nDNS : b", "warning"}}));
  const auto sessions = history::get_sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].profile, "Bureau");
  EXPECT_FALSE(sessions[0].end);

  // The session id from finish_connect ties both ends together: the session that was opened is the
  // one closed, with the final counters stored as received and then sent bytes.
  finish_disconnect({true, ""}, r.session_id, {1000, 2000}, sink_);
  const auto closed = history::get_sessions(1);
  EXPECT_TRUE(closed[0].end);
  EXPECT_EQ(closed[0].rx, 1000u);
  EXPECT_EQ(closed[0].tx, 2000u);
  EXPECT_EQ(seen_.back(), (JournalLine{"Tunnel WireGuard désactivé", "warning"}));
}

// A failed connection returns no session id and leaves no record in the history. A failed
// disconnection without an id only adds its error line.
TEST_F(ConnectionTask, FailuresOpenAndCloseNothing) {
  const Config cfg(dir_ / "config.json", Config::ReadOnly{});
  EXPECT_FALSE(finish_connect(cfg, {false, "wg-quick a échoué"}, sink_).session_id);
  finish_disconnect({false, "refusé"}, std::nullopt, {}, sink_);
  EXPECT_EQ(seen_, (std::vector<JournalLine>{{"Erreur : wg-quick a échoué", "error"},
                                             {"Erreur déconnexion : refusé", "error"}}));
  EXPECT_TRUE(history::get_sessions(5).empty());
}

// A run killed with its tunnel up leaves its session open: the next run
// continues it while the tunnel lives, or closes it at its first look.
TEST_F(ConnectionTask, SessionLeftOpenIsContinuedOrClosed) {
  const Config cfg(dir_ / "config.json", Config::ReadOnly{});
  struct Case {
    bool up, first_look, continued, closed;
  } const cases[] = {
      {true, true, true, false},     // started with the tunnel still up
      {true, false, true, false},    // brought up meanwhile by obrelinctl
      {false, true, false, true},    // the tunnel died with the run
      {false, false, false, false},  // later reads leave sessions to their owners
  };
  for (const auto& c : cases) {
    // Each row starts from an empty history, so the session opened next is the only one that can
    // be taken over.
    history::clear();
    const auto opened = finish_connect(cfg, {true, "Tunnel WireGuard activé"}, sink_).session_id;
    ASSERT_TRUE(opened);
    // With the tunnel up the open session is handed back whether or not this is the first look.
    // With the tunnel down only the first look closes it, and nothing is returned in either case.
    const auto taken = take_over_open_session(c.up, c.first_look);
    EXPECT_EQ(taken.has_value(), c.continued) << c.up << c.first_look;
    if (taken) {
      EXPECT_EQ(*taken, *opened);
    }
    EXPECT_EQ(history::get_sessions(1).front().end.has_value(), c.closed) << c.up << c.first_look;
  }
  // A closed newest session, or none, is nobody's.
  history::clear();
  EXPECT_FALSE(take_over_open_session(true, true));
  // The inner call opens a session and the outer one closes it straight away, so the newest record
  // has an end and can't be continued even with the tunnel up.
  finish_disconnect({true, ""}, finish_connect(cfg, {true, ""}, sink_).session_id, {}, sink_);
  EXPECT_FALSE(take_over_open_session(true, true));
}

// The live reading comes first, the last sample second, and zeros stand in when both are absent.
// One source supplies both numbers; they are never mixed.
TEST(ClosingCounters, TakenFromTheInterfaceElseTheLastSample) {
  EXPECT_EQ(closing_counters(wireguard::ByteCounters{5, 6}, wireguard::ByteCounters{1, 2}),
            (wireguard::ByteCounters{5, 6}));
  EXPECT_EQ(closing_counters(std::nullopt, wireguard::ByteCounters{1, 2}), (wireguard::ByteCounters{1, 2}));
  EXPECT_EQ(closing_counters(std::nullopt, std::nullopt), (wireguard::ByteCounters{0, 0}));
}

// The interface found running is passed first and the configured one second; swapping them would
// still compile but name the wrong tunnel.
TEST(ForeignTunnel, Text) {
  EXPECT_EQ(foreign_tunnel_text("wg9", "obn0"), "Tunnel « wg9 » actif hors de Obrelin (interface configurée : obn0)");
}

}  // namespace
