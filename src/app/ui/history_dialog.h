#pragma once
// The session history: the newest sessions in a table, coloured by whether
// they ended, the totals underneath, and erasing after a confirmation. It
// reads the history once when it opens.

#include <QDialog>
#include <QString>

#include <array>
#include <vector>

#include "app/core/history.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace obrelin {

namespace history_view {

inline constexpr int MAX_SHOWN = 100;
inline constexpr int COLUMNS = 6;

// The six cell texts of a session and whether it is still open (no end time).
struct Row {
  std::array<QString, COLUMNS> cells;
  bool open = false;
};
Row row_of(const history::Session& s);

// "2 sessions  •  Total ↓ 1.5 KB  ↑ 512 B  •  Durée cumulée : 1h 02m"
QString summary_text(const std::vector<history::Session>& sessions);

}  // namespace history_view

class HistoryDialog : public QDialog {
  Q_OBJECT

 public:
  explicit HistoryDialog(QWidget* parent = nullptr);

  // The dialog's style sheet from the tokens of the active palette.
  static QString css();

 private:
  void build_ui();
  void load();
  void clear_history();

  QTableWidget* table_ = nullptr;
  QLabel* summary_ = nullptr;
};

}  // namespace obrelin
