#pragma once
// An answer a handler returns before it is made, when another thread makes
// it. Whoever makes it calls Fulfil; the handler returns Response(), which
// is the answer itself when it came already (so a handler whose work ran
// inline answers as any other) and otherwise a deferred answer the engine
// waits for.
// Thread-safety: Fulfil and Response may race each other; each is called once.

#include <memory>

#include "server/http/message.h"

namespace server::http {

class AnswerPromise {
 public:
  AnswerPromise();

  void Fulfil(HttpResponse answer);
  HttpResponse Response();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace server::http
