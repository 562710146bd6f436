#pragma once
// The application font's fallback for emoji. The buttons' texts carry emoji
// that the interface font has no glyph for; Qt then asks fontconfig for every
// font of its fallback list in turn, for each size and weight that meets one,
// until the font that has it (the emoji font comes far down the list).
// Named right after the interface font, the emoji font is asked first.

#include <QString>
#include <QStringList>

namespace obrelin::theme {

// Gives the application font the system's emoji family as its first
// fallback. Nothing changes where fontconfig does not choose the fonts
// (Windows) or where no font has emoji.
void install_emoji_fallback();

namespace detail {
// The families for a font asked as `family`: the family fontconfig draws it
// with, then the system's emoji family. Empty when there is nothing to add.
QStringList emoji_fallback_families(const QString& family);
}  // namespace detail

}  // namespace obrelin::theme
