#pragma once
// What the style sheets cannot draw by themselves: the check-box box and
// mark, the focus ring, the arrows of spin and combo boxes, and the palette
// that Qt's own dialogs (message boxes, file dialogs, context menus) and the
// native scroll bars are painted with. `install` runs once at start-up, after
// `apply`, so that every window built afterwards shows the active palette.

#include <QPalette>
#include <QString>

#include <utility>
#include <vector>

class QApplication;
class QStyle;

namespace obrelin::theme {

// Sets the application's style and palette from the active palette and makes
// the main window's arrow image available; the emoji font follows the
// interface font (fonts.h).
void install(QApplication& app);

// The application palette built from the active tokens.
QPalette palette();

// A style drawing the indicators and the focus ring from the active tokens,
// over Fusion so that every platform looks the same.
QStyle* make_style();

// Style-sheet url of the arrow image ("up" or "down") drawn in `color` (a
// token value). The image exists once it has been registered (below).
QString arrow_url(const QString& direction, const QString& color);

// Registers every arrow image that TAB_CSS names, in the current palette's
// colours: each image is made once. Pages call it before they take TAB_CSS.
void register_arrow_images();

namespace detail {
// Registers the images of these arrows (up or down, colour) at every scale.
void register_arrows(const std::vector<std::pair<bool, QString>>& wanted);
}  // namespace detail

}  // namespace obrelin::theme
