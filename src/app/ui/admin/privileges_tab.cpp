// The privileges sub-tab of the Security tab ("Élévation" on Windows, "Droits
// sudo" elsewhere).
#include <QWidget>

#include "app/ui/admin/admin_window.h"
#include "app/ui/admin/page_builders.h"

namespace obrelin {

QWidget* AdminWindow::build_privileges_page() {
  auto [page, body] = admin::test_page();
  page->setObjectName(QStringLiteral("privileges_page"));
  body->addStretch();
  return page;
}

}  // namespace obrelin
