#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

namespace theme = obrelin::theme;

namespace {

class Theme : public ::testing::Test {
 protected:
  void TearDown() override { theme::apply("dark"); }
};

TEST_F(Theme, ApplyPublishesThePaletteOrFallsBackToDark) {
  struct Case {
    const char* name;
    QString asked;
    QString applied;
  } cases[] = {
      {"light", "light", "light"},  {"dark", "dark", "dark"},        {"display_name", "Clair", "dark"},
      {"empty", "", "dark"},        {"other_case", "Light", "dark"}, {"unknown_word", "solarized", "dark"},
      {"padded", " light", "dark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    theme::apply(c.asked == "dark" ? "light" : "dark");  // start from the other palette
    EXPECT_EQ(theme::apply(c.asked), c.applied);
    EXPECT_EQ(theme::CURRENT, c.applied);
    const bool light = c.applied == "light";
    for (const auto& row : theme::detail::token_table()) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(theme::detail::token(row.name), QString::fromLatin1(light ? row.light : row.dark));
    }
    // The names widgets read follow the same table.
    EXPECT_EQ(theme::BG, light ? "#f4f6f8" : "#1c2833");
    EXPECT_EQ(theme::TEXT, light ? "#1c2833" : "white");
    EXPECT_EQ(theme::GRAPH_LABEL, "#5d6d7e");
    EXPECT_EQ(theme::PING_MEDIUM_FG, light ? "white" : "black");
    EXPECT_TRUE(theme::TAB_CSS.contains(theme::BG));
  }
}

TEST_F(Theme, EveryTokenIsAColourInBothPalettes) {
  EXPECT_EQ(theme::detail::token_table().size(), 48u);
  for (const auto& row : theme::detail::token_table()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(theme::to_color(row.dark).isValid());
    EXPECT_TRUE(theme::to_color(row.light).isValid());
  }
}

TEST_F(Theme, FragmentsFollowTheActivePaletteByteForByte) {
  theme::apply("light");
  struct Case {
    const char* name;
    QString got;
    QString want;
  } cases[] = {
      {"primary_defaults", theme::primary_button_style(),
       "QPushButton { padding: 9px; background: #1e8449; color: white; border-radius: 5px; font-weight: bold; "
       "border: none; }QPushButton:hover { background: #27ae60; }"},
      {"primary_destructive", theme::primary_button_style(theme::FAIL_SOLID, theme::FAIL_HOVER),
       "QPushButton { padding: 9px; background: #c0392b; color: white; border-radius: 5px; font-weight: bold; "
       "border: none; }QPushButton:hover { background: #e74c3c; }"},
      {"result_fail", theme::result_style("fail"),
       "padding: 8px; border-radius: 6px; font-size: 11px; background: rgba(231,76,60,0.12); color: #a5281b;"},
      {"result_unknown_state", theme::result_style("bogus", 13),
       "padding: 8px; border-radius: 6px; font-size: 13px; background: transparent; color: rgba(28,40,51,0.72);"},
      {"banner_tab", theme::banner_style("#155e52"),
       "background: #155e52; color: white; font-size: 13px; font-weight: bold; padding-left: 8px;"},
      {"banner_title", theme::banner_style(theme::BG_SUNKEN, theme::TEXT),
       "background: #e9edf1; color: #1c2833; font-size: 13px; font-weight: bold; padding-left: 8px;"},
      {"secondary", theme::secondary_button_style(),
       "QPushButton { padding: 9px; background: #ffffff; color: #1c2833; border-radius: 5px; border: none; }"
       "QPushButton:hover { background: #1a5276; color: white; }"},
      {"hint", theme::hint_style(),
       "background: rgba(36,113,163,0.10); border-left: 3px solid #2e86c1; border-radius: 4px; padding: 9px 11px; "
       "color: rgba(28,40,51,0.72); font-size: 11px;"},
      {"result_view_default", theme::result_view_style(),
       "QTextEdit { background: transparent; color: rgba(28,40,51,0.72); border: 1px solid rgba(28,40,51,0.12); "
       "border-radius: 6px; padding: 8px; font-size: 12px; }"
       "QScrollBar:vertical { background: transparent; width: 8px; border: none; }"
       "QScrollBar::handle:vertical { background: #ffffff; border-radius: 4px; }"
       "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical { height: 0; }"},
      {"result_view_ok", theme::result_view_style("ok", 10).section("}", 0, 0) + "}",
       "QTextEdit { background: rgba(39,174,96,0.14); color: #1a6b3c; border: 1px solid rgba(28,40,51,0.12); "
       "border-radius: 6px; padding: 8px; font-size: 10px; }"},
      {"scrollarea", theme::scrollarea_style(),
       "QScrollArea { border: none; background: #f4f6f8; }"
       "QScrollBar:vertical { background: #f4f6f8; width: 8px; border: none; }"
       "QScrollBar::handle:vertical { background: #ffffff; border-radius: 4px; }"
       "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical { height: 0; }"},
      {"ping_medium", theme::lookup(theme::PING_CSS, "medium"), "background:#b7950b; color:white;"},
      {"ping_offline", theme::lookup(theme::PING_CSS, "offline"), "background:#ffffff; color:rgba(28,40,51,0.50);"},
      {"log_info", theme::lookup(theme::LOG_COLORS, "info"), "#2e86c1"},
      {"state_text_unknown", theme::state_text("done"), "rgba(28,40,51,0.72)"},
      {"state_text_skip", theme::state_text("skip"), "rgba(28,40,51,0.45)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.toStdString(), c.want.toStdString());
  }

  theme::apply("dark");
  EXPECT_EQ(theme::lookup(theme::PING_CSS, "medium"), "background:#d4ac0d; color:black;");
  EXPECT_EQ(theme::result_style("ok"),
            "padding: 8px; border-radius: 6px; font-size: 11px; background: rgba(39,174,96,0.18); color: #a9dfbf;");
}

TEST_F(Theme, PageAndTabBarSheetsHoldTheirRulesInOrder) {
  theme::apply("dark");
  const QString& css = theme::TAB_CSS;
  const char* rules[] = {
      "QWidget { background-color: #1c2833; color: white; }",
      "QLabel { color: white; background: transparent; }",
      "QCheckBox { color: white; background: transparent; }",
      "QGroupBox { color: white; background: transparent; border: 1px solid rgba(255,255,255,0.18); "
      "border-radius: 5px; margin-top: 10px; font-weight: bold; }",
      "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; color: white; }",
      "QLineEdit { background: rgba(255,255,255,0.10); color: white; border: 1px solid rgba(255,255,255,0.18); "
      "border-radius: 4px; padding: 4px 6px; }",
      "QLineEdit:read-only { background: rgba(255,255,255,0.06); }",
      "QLineEdit:disabled { background: rgba(255,255,255,0.04); color: rgba(255,255,255,0.50); }",
      "QSpinBox { background: rgba(255,255,255,0.10); color: white; border: 1px solid rgba(255,255,255,0.18); "
      "border-radius: 4px; padding: 3px 6px; }",
      "QSpinBox::up-button, QSpinBox::down-button { background: rgba(255,255,255,0.15); }",
      "QComboBox { background: rgba(255,255,255,0.10); color: white; border: 1px solid rgba(255,255,255,0.18); "
      "border-radius: 4px; padding: 3px 8px; }",
      "QComboBox::drop-down { border: none; }",
      "QComboBox QAbstractItemView { background: #253545; color: white; selection-background-color: #2471a3; "
      "selection-color: white; }",
      "QTextEdit { background: #17202a; color: #a8d8ea; border: 1px solid rgba(255,255,255,0.18); "
      "border-radius: 4px; }",
      "QPushButton { background: #2471a3; color: white; border-radius: 5px; padding: 7px 12px; border: none; }",
      "QPushButton:hover { background: #1a5276; }",
      "QPushButton:checked { background: #154360; }",
      "QPushButton:disabled { background: rgba(255,255,255,0.08); color: rgba(255,255,255,0.50); }",
  };
  QString joined;
  for (const char* r : rules) joined += QString::fromUtf8(r);
  EXPECT_EQ(css.toStdString(), joined.toStdString());

  EXPECT_EQ(theme::TABBAR_CSS.toStdString(),
            "QTabWidget::pane { border: none; background: #1c2833; }"
            "QTabBar::tab { background: #253545; color: rgba(255,255,255,0.70); padding: 6px 14px; border: none; }"
            "QTabBar::tab:selected { background: #2471a3; color: white; }"
            "QTabBar::tab:hover:!selected { background: #1a5276; color: white; }");
}

TEST_F(Theme, FixedTablesKeepTheirOrder) {
  ASSERT_EQ(theme::PALETTES.size(), 2u);
  EXPECT_EQ(theme::PALETTES[0], std::make_pair(QString("dark"), QString("Sombre")));
  EXPECT_EQ(theme::PALETTES[1], std::make_pair(QString("light"), QString("Clair")));
  theme::apply("light");
  EXPECT_EQ(theme::lookup(theme::BANNER, "settings"), "#155e52");
  EXPECT_EQ(theme::BANNER.size(), 5u);
  EXPECT_EQ(theme::lookup(theme::BANNER, "nope"), "");
}

TEST_F(Theme, ToColorReadsEveryTokenForm) {
  struct Case {
    const char* text;
    QColor want;
  } cases[] = {
      {"#2471a3", QColor(0x24, 0x71, 0xa3)},
      {"white", QColor(255, 255, 255)},
      {"rgba(28,40,51,0.5)", QColor(28, 40, 51, 128)},
      {"rgba(255, 255, 255, 0.10)", QColor(255, 255, 255, 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const QColor got = theme::to_color(c.text);
    EXPECT_EQ(got.rgb(), c.want.rgb());
    EXPECT_NEAR(got.alpha(), c.want.alpha(), 1);
  }
  EXPECT_FALSE(theme::to_color("rgba(300,0,0,0.5)").isValid());
  EXPECT_FALSE(theme::to_color("pas une couleur").isValid());
}

}  // namespace
