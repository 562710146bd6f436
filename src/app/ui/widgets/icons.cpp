#include "app/ui/widgets/icons.h"

#include <QGuiApplication>
#include <QImage>
#include <QColor>
#include <QIconEngine>
#include <QPalette>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "app/version.h"

namespace obrelin::icons {

namespace {

// Qt's raster engine hands a fill of more than about 96 spans (a few
// antialiased rows) to the global thread pool. Every shield from about 28 px
// up then started pool threads, four to six at start-up, each with its stack and
// allocator arena and kept for 30 s, for a drawing of microseconds. Drawn in
// bands of a few rows, each fill stays below that; the pixels are the same,
// each band blending only its own rows. The smaller shields never reach the
// pool, and a clip there rounds a few edge pixels apart by one.
void in_bands(QPainter& p, int side, const std::function<void()>& draw) {
  constexpr int BAND_ROWS = 4;
  constexpr int BANDED_FROM = 25;
  if (side < BANDED_FROM) {
    draw();
    return;
  }
  for (int y = 0; y < side; y += BAND_ROWS) {
    p.setClipRect(0, y, side, BAND_ROWS);
    draw();
  }
  p.setClipping(false);
}

}  // namespace

namespace detail {

int letter_point_size(int size) { return std::max(7, static_cast<int>(0.38 * size)); }

QPixmap shield(int size, const QString& body_top, const QString& body_bot, const QString& dot_color, bool dot) {
  const int side = std::max(1, size);
  const double s = side;
  const double m = 0.06 * s;

  QPixmap pix(side, side);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);

  // A peak at the top centre, straight shoulders at a quarter of the height,
  // curved flanks meeting in a point at the bottom centre.
  QPainterPath path;
  path.moveTo(s / 2, m);
  path.lineTo(s - m, 0.25 * s);
  path.cubicTo(s - m, 0.65 * s, 0.72 * s, 0.85 * s, s / 2, s - m);
  path.cubicTo(0.28 * s, 0.85 * s, m, 0.65 * s, m, 0.25 * s);
  path.closeSubpath();

  QLinearGradient gradient(s / 2, m, s / 2, s - m);
  gradient.setColorAt(0.0, QColor(body_top));
  gradient.setColorAt(1.0, QColor(body_bot));
  in_bands(p, side, [&] {
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawPath(path);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 60), 0.04 * s));
    p.drawPath(path);
  });

  p.setPen(QColor(255, 255, 255, 230));
  QFont font(QStringLiteral("Arial"));
  font.setBold(true);
  font.setPointSize(letter_point_size(side));
  p.setFont(font);
  const QRect letter_box(static_cast<int>(0.08 * s), static_cast<int>(0.22 * s), static_cast<int>(0.84 * s),
                         static_cast<int>(0.55 * s));
  const QString letter = QString(QChar::fromLatin1(APP_NAME[0])).toUpper();
  // Past 64 px the letter is filled as a path, not copied from the glyph cache.
  in_bands(p, side, [&] { p.drawText(letter_box, Qt::AlignCenter, letter); });

  if (dot) {
    const double r = 0.22 * s;
    const QPointF centre(s - m - r / 2, 0.68 * s);
    in_bands(p, side, [&] {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 200));
      p.drawEllipse(centre, 0.72 * r, 0.72 * r);
      p.setBrush(QColor(dot_color));
      p.drawEllipse(centre, 0.55 * r, 0.55 * r);
    });
  }
  p.end();
  return pix;
}

}  // namespace detail

namespace {
const QString kAppTop = QStringLiteral("#2980b9");
const QString kAppBottom = QStringLiteral("#1a5276");
}  // namespace

namespace {
// A shield drawn when a size is first asked for, not before: a window, a
// tray and a menu each want one or two sizes, and most are never shown.
// Drawn sizes are kept, up to 128 px; the desktop entry's 256 px is drawn
// again when asked, which is rare.
class ShieldEngine : public QIconEngine {
 public:
  ShieldEngine(QList<QSize> sizes, QString top, QString bottom, QString dot, bool with_dot)
      : sizes_(std::move(sizes)),
        top_(std::move(top)),
        bottom_(std::move(bottom)),
        dot_(std::move(dot)),
        with_dot_(with_dot) {}

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State /*state*/) override {
    const int side = std::max(1, std::min(size.width(), size.height()));
    QPixmap pm;
    if (const auto it = drawn_.find(side); it != drawn_.end()) {
      pm = it->second;
    } else {
      pm = detail::shield(side, top_, bottom_, dot_, with_dot_);
      if (side <= KEPT_UP_TO) drawn_.emplace(side, pm);
    }
    // Disabled: in greys, half seen; selected: tinted with the selection
    // colour. Drawn here rather than by a widget style, so that the drawing
    // needs nothing beyond Qt's painting (the host's icon exporter links it).
    if (mode == QIcon::Disabled || mode == QIcon::Selected) {
      QImage im = pm.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
      if (mode == QIcon::Disabled) {
        QImage grey = im.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < grey.height(); ++y) {
          auto* line = reinterpret_cast<QRgb*>(grey.scanLine(y));
          for (int x = 0; x < grey.width(); ++x) {
            const int g = qGray(line[x]);
            line[x] = qRgba(g, g, g, qAlpha(line[x]) / 2);
          }
        }
        return QPixmap::fromImage(grey);
      }
      QPainter p(&im);
      QColor tint = QGuiApplication::palette().color(QPalette::Highlight);
      tint.setAlphaF(0.3f);
      p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
      p.fillRect(im.rect(), tint);
      p.end();
      return QPixmap::fromImage(im);
    }
    return pm;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap pm = pixmap(rect.size() * ratio, mode, state);
    pm.setDevicePixelRatio(ratio);
    const QSize logical = pm.size() / ratio;
    QRect target(QPoint(), logical);
    target.moveCenter(rect.center());
    painter->drawPixmap(target, pm);
  }

  QSize actualSize(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
    const int side = std::min(size.width(), size.height());
    return {side, side};
  }

  QList<QSize> availableSizes(QIcon::Mode /*mode*/, QIcon::State /*state*/) override { return sizes_; }
  QIconEngine* clone() const override { return new ShieldEngine(*this); }
  QString key() const override { return QStringLiteral("obrelin-shield"); }

 private:
  static constexpr int KEPT_UP_TO = 128;
  QList<QSize> sizes_;
  QString top_, bottom_, dot_;
  bool with_dot_;
  std::map<int, QPixmap> drawn_;
};

// The shield at once, twice and three times its size: on a screen at 2x the
// icon takes the sharp copy instead of scaling the small one up.
// One icon per colour and size: the window and the tray change icons with
// every state, and drawing them (six shields with their letter) took
// milliseconds of the interface thread at each change; each size is now drawn
// once per process, when first shown. Interface thread only, never
// destroyed, as the application icon.
QIcon state_icon(int size, const QString& top, const QString& bottom, const QString& dot) {
  static auto* made = new std::map<std::pair<QString, int>, QIcon>;
  QIcon& icon = (*made)[{top, size}];
  if (icon.isNull())
    icon = QIcon(new ShieldEngine({{size, size}, {2 * size, 2 * size}, {3 * size, 3 * size}}, top, bottom, dot, true));
  return icon;
}
}  // namespace

QIcon icon_connected(int size) { return state_icon(size, "#1a7a4a", "#0d5c35", "#2ecc71"); }
QIcon icon_disconnected(int size) { return state_icon(size, "#2c3e50", "#1a252f", "#e74c3c"); }
QIcon icon_connecting(int size) { return state_icon(size, "#7d5a00", "#4a3500", "#f39c12"); }
QIcon icon_admin(int size) { return state_icon(size, "#6c3483", "#4a235a", "#9b59b6"); }

QIcon icon_app() {
  // Seven sizes up to 256 px, for the window, the tray and the desktop entry,
  // each drawn when first asked for (QIcon shares its engine).
  // Never destroyed: pixmaps must not outlive the application object.
  static const QIcon* icon = [] {
    QList<QSize> sizes;
    for (int size : APP_ICON_SIZES) sizes.append({size, size});
    return new QIcon(new ShieldEngine(sizes, kAppTop, kAppBottom, {}, false));
  }();
  return *icon;
}

QPixmap pixmap_app(int size) { return detail::shield(size, kAppTop, kAppBottom, {}, false); }

}  // namespace obrelin::icons
