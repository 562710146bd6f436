#pragma once
// Every message box and input dialog of the program goes through here, so
// flows that stop on a modal box run unattended in tests: a test queues the
// answers, and each call takes the next one instead of showing a window.

#include <QString>
#include <optional>
#include <vector>

class QWidget;

namespace obrelin::dialogs {

// A modal password entry. nullopt: cancelled.
std::optional<QString> ask_password(QWidget* parent, const QString& title, const QString& label);

// A Yes/No question; true only for Yes. `yes_default`: the button Enter presses.
bool question(QWidget* parent, const QString& title, const QString& text, bool yes_default = false);

void warning(QWidget* parent, const QString& title, const QString& text);
void information(QWidget* parent, const QString& title, const QString& text);

namespace detail {

struct Shown {
  QString kind;  // "password", "question", "warning", "information"
  QString title;
  QString text;
};

// Tests only: answers given to the next ask_password calls, in order; an
// empty optional answers Cancel. While answers are queued, message boxes are
// recorded instead of shown.
void set_scripted(bool scripted);
void queue_password_answer(std::optional<QString> answer);  // also scripts
// Answers given to the next question calls, in order (true: Yes); a question
// asked with no answer queued while scripted is answered No.
void queue_question_answer(bool yes);  // also scripts
void clear();
const std::vector<Shown>& shown();

}  // namespace detail
}  // namespace obrelin::dialogs
