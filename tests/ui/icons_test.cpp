#include "app/ui/widgets/icons.h"

#include <QImage>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

namespace icons = obrelin::icons;

namespace {

QImage image_of(const QIcon& icon, int size) {
  return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool near(const QColor& got, const char* want, int tolerance) {
  const QColor w(want);
  return std::abs(got.red() - w.red()) <= tolerance && std::abs(got.green() - w.green()) <= tolerance &&
         std::abs(got.blue() - w.blue()) <= tolerance;
}

// Where the dot's centre falls for a shield of side s.
QPoint dot_centre(int s) {
  const double m = 0.06 * s, r = 0.22 * s;
  return QPoint(static_cast<int>(s - m - r / 2), static_cast<int>(0.68 * s));
}

TEST(Icons, StateIconsHaveTheirBodyAndDotOnATransparentSquare) {
  struct Case {
    const char* name;
    std::function<QIcon(int)> make;
    const char* top;
    const char* dot;
  } cases[] = {
      {"connected", icons::icon_connected, "#1a7a4a", "#2ecc71"},
      {"disconnected", icons::icon_disconnected, "#2c3e50", "#e74c3c"},
      {"connecting", icons::icon_connecting, "#7d5a00", "#f39c12"},
      {"admin", icons::icon_admin, "#6c3483", "#9b59b6"},
  };
  for (const auto& c : cases) {
    for (int s : {32, 64, 256}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(s));
      const QImage img = image_of(c.make(s), s);
      ASSERT_EQ(img.size(), QSize(s, s));
      for (QPoint corner : {QPoint(0, 0), QPoint(s - 1, 0), QPoint(0, s - 1), QPoint(s - 1, s - 1)})
        EXPECT_EQ(qAlpha(img.pixel(corner)), 0);
      // Near the peak the body shows the top of the gradient, fully opaque.
      const QColor body = img.pixelColor(s / 2, static_cast<int>(0.13 * s));
      EXPECT_EQ(body.alpha(), 255);
      EXPECT_TRUE(near(body, c.top, 24)) << body.name().toStdString();
      const QColor dot = img.pixelColor(dot_centre(s));
      EXPECT_TRUE(near(dot, c.dot, 6)) << dot.name().toStdString();
      // The halo: a white ring between the dot (0.55 r) and its edge (0.72 r),
      // wide enough at 64 px and more to hold a pixel untouched by either edge.
      // White of alpha 200 over the dark body stays above 170 in every channel.
      if (s >= 64) {
        const QPoint ring = dot_centre(s) + QPoint(0, static_cast<int>(0.635 * 0.22 * s));
        const QColor halo = img.pixelColor(ring);
        EXPECT_GT(halo.red(), 170);
        EXPECT_GT(halo.green(), 170);
        EXPECT_GT(halo.blue(), 170);
      }
    }
  }
}

TEST(Icons, ApplicationShieldHasNoDotAndSevenSizes) {
  const QIcon app = icons::icon_app();
  QList<QSize> want;
  for (int s : icons::APP_ICON_SIZES) want << QSize(s, s);
  EXPECT_EQ(app.availableSizes(), want);

  const int s = 64;
  const QImage img = icons::pixmap_app(s).toImage().convertToFormat(QImage::Format_ARGB32);
  // Inside both the body and the dot's disc (the dot's centre sits on the flank).
  const QPoint probe = dot_centre(s) - QPoint(static_cast<int>(0.3 * 0.22 * s), 0);
  const QColor where_dot_would_be = img.pixelColor(probe);
  EXPECT_TRUE(near(icons::icon_connected(s).pixmap(s, s).toImage().pixelColor(probe), "#2ecc71", 6));
  EXPECT_EQ(where_dot_would_be.alpha(), 255);
  // Only the blue gradient there: blue dominates, nothing of a white halo.
  EXPECT_GT(where_dot_would_be.blue(), where_dot_would_be.red() + 40);
  EXPECT_LT(where_dot_would_be.green(), 150);
  EXPECT_TRUE(near(img.pixelColor(s / 2, static_cast<int>(0.13 * s)), "#2980b9", 24));
  EXPECT_TRUE(near(img.pixelColor(s / 2, static_cast<int>(0.90 * s)), "#1a5276", 24));
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(img.pixel(s - 1, s - 1)), 0);
  // Outside the flanks at the bottom, beside the point.
  EXPECT_EQ(qAlpha(img.pixel(4, s - 4)), 0);

  for (int size : icons::APP_ICON_SIZES) {
    SCOPED_TRACE(size);
    const QImage one = app.pixmap(size, size).toImage();
    EXPECT_EQ(one.size(), QSize(size, size));
    EXPECT_EQ(qAlpha(one.pixel(0, 0)), 0);
  }
}

// Sizes are drawn when asked for, whatever the size; a disabled entry (a
// menu's, a button's) shows the shield in greys, half seen.
TEST(Icons, AnySizeOnDemandAndADisabledLookInGreys) {
  const QIcon app = icons::icon_app();
  EXPECT_EQ(app.pixmap(40, 40).size(), QSize(40, 40));
  const QImage normal = app.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage off = app.pixmap(QSize(64, 64), QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(off.size(), QSize(64, 64));
  const QPoint body(32, 12);
  const QColor c = off.pixelColor(body);
  EXPECT_EQ(c.red(), c.green());
  EXPECT_EQ(c.green(), c.blue());
  EXPECT_NEAR(c.alpha(), normal.pixelColor(body).alpha() / 2, 1);
  EXPECT_EQ(qAlpha(off.pixel(0, 0)), 0);
}

TEST(Icons, LetterIsWhiteAndScalesWithAFloor) {
  EXPECT_EQ(icons::detail::letter_point_size(16), 7);
  EXPECT_EQ(icons::detail::letter_point_size(256), 97);
  EXPECT_EQ(icons::detail::letter_point_size(64), 24);

  // Near-white opaque pixels exist only inside the letter's box (the rim is
  // too faint to reach them).
  const int s = 128;
  const QImage img = icons::pixmap_app(s).toImage().convertToFormat(QImage::Format_ARGB32);
  const QRect box(static_cast<int>(0.08 * s), static_cast<int>(0.22 * s), static_cast<int>(0.84 * s),
                  static_cast<int>(0.55 * s));
  int inside = 0, outside = 0;
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() > 250 && c.red() > 220 && c.green() > 220 && c.blue() > 220)
        (box.contains(x, y) ? inside : outside)++;
    }
  EXPECT_GT(inside, 50);
  EXPECT_EQ(outside, 0);
}

}  // namespace

namespace {

// On a screen at 2x (or 3x) the state icons hand out a shield drawn at that
// many pixels, the same as drawing it there directly, not the small one
// scaled up.
TEST(Icons, StateIconsAreDrawnForThePixelRatio) {
  for (int ratio : {2, 3}) {
    SCOPED_TRACE(ratio);
    const QPixmap sharp = icons::icon_connected(36).pixmap(QSize(36, 36), ratio);
    EXPECT_EQ(sharp.devicePixelRatio(), ratio);
    ASSERT_EQ(sharp.size(), QSize(36 * ratio, 36 * ratio));
    const QImage drawn = icons::detail::shield(36 * ratio, "#1a7a4a", "#0d5c35", "#2ecc71", true)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(sharp.toImage().convertToFormat(QImage::Format_ARGB32), drawn);
  }
  EXPECT_EQ(icons::icon_disconnected(32).availableSizes(), (QList<QSize>{{32, 32}, {64, 64}, {96, 96}}));
}

#ifdef __linux__
int threads_of_process() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Qt's raster engine splits large fills over its global thread pool: drawn
// as one fill, a shield from about 28 px up started pool threads, kept 30 s
// each, at every start. The letter past 64 px is a filled path as well.
TEST(Icons, DrawingAShieldStartsNoThread) {
  for (int s : {16, 24, 28, 32, 36, 64, 96, 108, 256}) {
    SCOPED_TRACE(s);
    // Threads already in the pool would take the work unseen: none left.
    QThreadPool::globalInstance()->waitForDone();
    const int before = threads_of_process();
    (void)icons::detail::shield(s, "#1a7a4a", "#0d5c35", "#2ecc71", true);
    (void)icons::pixmap_app(s);
    EXPECT_EQ(threads_of_process(), before);
  }
}
#endif

}  // namespace
