// The "À propos" tab.
#include <QVBoxLayout>

#include "app/ui/admin/admin_window.h"
#include "app/ui/admin/page_builders.h"
#include "app/ui/theme/theme.h"

namespace obrelin {

QWidget* AdminWindow::build_about_tab() {
  auto [page, body] =
      admin::dark_page(QStringLiteral("ℹ️  À propos"), theme::lookup(theme::BANNER, QStringLiteral("about")));
  page->setObjectName(QStringLiteral("about_tab"));
  body->addStretch();
  return page;
}

}  // namespace obrelin
