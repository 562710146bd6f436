// The "Test connexion" tab: the connection chain and name resolution.
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/ui/admin/admin_window.h"
#include "app/ui/admin/page_builders.h"
#include "app/ui/theme/theme.h"

namespace obrelin {

QWidget* AdminWindow::build_test_tab() {
  auto [page, body] =
      admin::dark_page(QStringLiteral("📡  Tests & diagnostic"), theme::lookup(theme::BANNER, QStringLiteral("test")));
  page->setObjectName(QStringLiteral("test_tab"));
  body->setContentsMargins(0, 0, 0, 0);
  auto* sub = new QTabWidget;
  sub->setObjectName(QStringLiteral("test_tabs"));
  sub->setStyleSheet(theme::TABBAR_CSS);
  for (const QString& title : {QStringLiteral("🔗  Chaîne de connexion"), QStringLiteral("🌐  Résolution des noms")}) {
    auto [sub_page, sub_body] = admin::test_page();
    sub_body->addStretch();
    sub->addTab(sub_page, title);
  }
  body->addWidget(sub);
  return page;
}

}  // namespace obrelin
