// Writes the application's shield as PNG files, one per size, for the icon
// theme folders of an installation. The icon is drawn by the program itself
// at run time; this saves the same drawing at build time.
//
//   obrelin-export-icons <folder>    ->  <folder>/<n>x<n>/apps/obrelin.png
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>

#include "app/ui/widgets/icons.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt wants a private runtime folder even offscreen; a build leaves none behind.
  QTemporaryDir runtime;
  if (runtime.isValid()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage : obrelin-export-icons <dossier>\n");
    return 2;
  }
  for (const int size : obrelin::icons::APP_ICON_SIZES) {
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (!QDir().mkpath(dir) || !obrelin::icons::pixmap_app(size).save(dir + QStringLiteral("/obrelin.png"), "PNG")) {
      std::fprintf(stderr, "Écriture impossible : %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
