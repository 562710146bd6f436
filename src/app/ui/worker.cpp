#include "app/ui/worker.h"

#include <exception>

namespace obrelin {
namespace {

QString error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("erreur inconnue");
  }
}

}  // namespace

TaskWorker::TaskWorker(std::function<OpResult()> fn, QString tag, QObject* parent)
    : QThread(parent), fn_(std::move(fn)), tag_(std::move(tag)) {}

void TaskWorker::run() {
  bool ok = false;
  QString message;
  try {
    if (!fn_) throw std::bad_function_call();
    const OpResult r = fn_();
    ok = r.ok;
    message = QString::fromStdString(r.message);
  } catch (...) {
    ok = false;
    message = error_text(std::current_exception());
  }
  emit done(ok, message, tag_);
}

ValueWorker::ValueWorker(std::function<QVariant()> fn, QObject* parent) : QThread(parent), fn_(std::move(fn)) {}

void ValueWorker::run() {
  QVariant value;
  try {
    if (fn_) value = fn_();
  } catch (...) {
    value = QVariant();
  }
  emit done(value);
}

namespace worker {

bool wait_before_quit(QThread* thread, int timeout_ms) {
  if (thread == nullptr || !thread->isRunning()) return true;
  if (thread->wait(QDeadlineTimer(timeout_ms))) return true;
  thread->setParent(nullptr);
  return false;
}

}  // namespace worker
}  // namespace obrelin
