#include "server/http/answer_promise.h"

#include <mutex>
#include <optional>

namespace server::http {

struct AnswerPromise::Slot {
  std::mutex mu;
  std::optional<HttpResponse> answer;  // came before the engine asked
  AnswerCompletion waiting;            // the engine asked first
};

AnswerPromise::AnswerPromise() : slot_(std::make_shared<Slot>()) {}

void AnswerPromise::Fulfil(HttpResponse answer) {
  std::unique_lock lock(slot_->mu);
  if (!slot_->waiting) {
    slot_->answer = std::move(answer);
    return;
  }
  AnswerCompletion complete = std::move(slot_->waiting);
  lock.unlock();
  complete(std::move(answer));
}

HttpResponse AnswerPromise::Response() {
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->answer) return *std::move(slot_->answer);
  }
  HttpResponse later;
  later.deferred = [slot = slot_](AnswerCompletion complete) {
    std::unique_lock lock(slot->mu);
    if (!slot->answer) {
      slot->waiting = std::move(complete);
      return;
    }
    HttpResponse answer = *std::move(slot->answer);
    lock.unlock();
    complete(std::move(answer));
  };
  return later;
}

}  // namespace server::http
