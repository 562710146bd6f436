#include "app/ui/theme/fonts.h"

#include <QApplication>
#include <QFont>

#ifndef _WIN32
#include <fontconfig/fontconfig.h>
#endif

namespace obrelin::theme {

namespace detail {

#ifndef _WIN32
namespace {

bool has_char(FcPattern* font, FcChar32 c) {
  FcCharSet* charset = nullptr;
  return FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) == FcResultMatch && charset != nullptr &&
         FcCharSetHasChar(charset, c);
}

QString family_of(FcPattern* font) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) return {};
  return QString::fromUtf8(reinterpret_cast<const char*>(family));
}

}  // namespace
#endif

QStringList emoji_fallback_families(const QString& family) {
#ifdef _WIN32
  Q_UNUSED(family);
  return {};
#else
  // The list Qt makes its fallbacks from, asked the same way: the fonts in
  // the order the user's fontconfig prefers them for this family. Its first
  // font is the one Qt draws the family with, and the first one with emoji is
  // the one Qt would have reached for them, after asking every font before it.
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return {};
  const QByteArray name = family.toUtf8();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.constData()));
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* fonts = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  if (fonts == nullptr) return {};

  // A padlock: the emoji of the access button, in no text font.
  constexpr FcChar32 kEmoji = 0x1F510;
  QStringList out;
  FcBool scalable = FcFalse;
  if (fonts->nfont > 0 && has_char(fonts->fonts[0], 'a') && !has_char(fonts->fonts[0], kEmoji) &&
      FcPatternGetBool(fonts->fonts[0], FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable) {
    const QString main = family_of(fonts->fonts[0]);
    for (int i = 1; i < fonts->nfont && !main.isEmpty(); ++i) {
      if (!has_char(fonts->fonts[i], kEmoji)) continue;
      const QString emoji = family_of(fonts->fonts[i]);
      if (!emoji.isEmpty() && emoji.compare(main, Qt::CaseInsensitive) != 0) out = QStringList{main, emoji};
      break;
    }
  }
  FcFontSetDestroy(fonts);
  return out;
#endif
}

}  // namespace detail

void install_emoji_fallback() {
  QFont font = QApplication::font();
  const QStringList families = font.families();
  // Done once: a second call would find the list already set.
  if (families.isEmpty() || families.size() > 1) return;
  const QStringList wanted = detail::emoji_fallback_families(families.first());
  if (wanted.isEmpty()) return;
  font.setFamilies(wanted);
  QApplication::setFont(font);
}

}  // namespace obrelin::theme
