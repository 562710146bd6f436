#include "app/ui/admin/page_builders.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/theme/theme.h"

namespace obrelin::admin {

Page dark_page(const QString& banner_text, const QString& banner_color) {
  auto* page = new QWidget;
  page->setStyleSheet(theme::TAB_CSS);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* banner = new QLabel(QStringLiteral("  ") + banner_text);
  banner->setObjectName(QStringLiteral("page_banner"));
  banner->setFixedHeight(36);
  banner->setStyleSheet(theme::banner_style(banner_color));
  outer->addWidget(banner);
  auto* body_widget = new QWidget;
  auto* body = new QVBoxLayout(body_widget);
  body->setContentsMargins(14, 14, 14, 14);
  body->setSpacing(10);
  outer->addWidget(body_widget, 1);
  return {page, body};
}

Page scroll_page() {
  auto* page = new QWidget;
  page->setStyleSheet(theme::TAB_CSS);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(theme::scrollarea_style());
  auto* inner = new QWidget;
  auto* body = new QVBoxLayout(inner);
  body->setContentsMargins(14, 12, 14, 12);
  body->setSpacing(10);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
  return {page, body};
}

Page test_page() {
  auto* page = new QWidget;
  page->setStyleSheet(theme::TAB_CSS);
  auto* body = new QVBoxLayout(page);
  body->setContentsMargins(14, 14, 14, 14);
  body->setSpacing(10);
  return {page, body};
}

namespace {

QLabel* row_label(const QString& text, int label_width, int height) {
  auto* label = new QLabel(text);
  // A label longer than the column ("Serveur d'authentification :") widens
  // its own form instead of being cut.
  label->setFixedWidth(std::max(label_width, label->sizeHint().width()));
  label->setFixedHeight(height);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::TEXT_MUTED));
  return label;
}

}  // namespace

QLabel* row(QFormLayout* form, const QString& text, QWidget* field, int label_width, int height) {
  field->setFixedHeight(height);
  if (text.isEmpty()) {
    form->addRow(field);
    return nullptr;
  }
  auto* label = row_label(text, label_width, height);
  form->addRow(label, field);
  return label;
}

QLabel* row(QFormLayout* form, const QString& text, QLayout* field, int label_width, int height) {
  if (text.isEmpty()) {
    form->addRow(field);
    return nullptr;
  }
  auto* label = row_label(text, label_width, height);
  form->addRow(label, field);
  return label;
}

Group form_group(const QString& title) {
  auto* box = new QGroupBox(title);
  auto* form = new QFormLayout(box);
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  return {box, form};
}

Group collapsible_group(const QString& title) {
  auto* box = new QGroupBox(title);
  box->setCheckable(true);
  box->setChecked(false);
  auto* outer = new QVBoxLayout(box);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("collapsible_body"));
  auto* form = new QFormLayout(body);
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  body->setVisible(false);
  outer->addWidget(body);
  QObject::connect(box, &QGroupBox::toggled, body, &QWidget::setVisible);
  return {box, form};
}

QLabel* hint(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("page_hint"));
  label->setWordWrap(true);
  label->setStyleSheet(theme::hint_style());
  return label;
}

}  // namespace obrelin::admin
