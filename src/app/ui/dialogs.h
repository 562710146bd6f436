#pragma once
// Every message box and input dialog of the program goes through here, so
// flows that stop on a modal box run unattended in tests: a test queues the
// answers, and each call takes the next one instead of showing a window.

#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QWidget;

namespace obrelin::dialogs {

// A modal password entry. nullopt: cancelled.
std::optional<QString> ask_password(QWidget* parent, const QString& title, const QString& label);

// A Yes/No question; true only for Yes. `yes_default`: the button Enter presses.
bool question(QWidget* parent, const QString& title, const QString& text, bool yes_default = false);

void warning(QWidget* parent, const QString& title, const QString& text);
void information(QWidget* parent, const QString& title, const QString& text);

// A modal one-line text entry, pre-filled with `initial`. nullopt: cancelled.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                const QString& initial = QString());
// File choosers: the chosen path, or nullopt when none was chosen. `filters`
// is Qt's ";;"-separated filter list.
std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& directory,
                                 const QString& filters);
std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& proposed,
                                 const QString& filters);

// Runs a window of the program's own modally (exec). Returns its result code.
int run_modal(QDialog& dialog);

namespace detail {

struct Shown {
  QString kind;  // "password", "question", "warning", "information", "text", "open", "save", "modal"
  QString title;
  QString text;   // the label or message
  QString value;  // the pre-filled text, starting folder or proposed file; filters in `extra`
  QString extra;
};

// Tests only: answers given to the next ask_password calls, in order; an
// empty optional answers Cancel. While answers are queued, message boxes are
// recorded instead of shown.
void set_scripted(bool scripted);
void queue_password_answer(std::optional<QString> answer);  // also scripts
// Answers given to the next question calls, in order (true: Yes); a question
// asked with no answer queued while scripted is answered No.
void queue_question_answer(bool yes);  // also scripts
// The password queue also answers text entries and file choosers: the text
// typed or the path chosen; nullopt cancels.
void queue_answer(std::optional<QString> answer);
void clear();
const std::vector<Shown>& shown();
// While scripted, run_modal records the dialog ("modal", its title), hands it
// to this function instead of running it, and returns its result (Rejected
// unless the function closed it otherwise).
void set_modal_inspector(std::function<void(QDialog&)> inspector);

}  // namespace detail
}  // namespace obrelin::dialogs
