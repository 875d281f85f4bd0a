// A token that the working thread finds cancelled at its `look`-th look (a
// token's poll function answers on the thread that made it), as though it had
// been cancelled from elsewhere once that much of the work was done: for
// tests of work that must stop between its pieces.
#pragma once

#include "core/cancel.h"

namespace tarn::testing {

class CancelAtLook {
 public:
  explicit CancelAtLook(int look) : token_([this, look] { return ++seen_ >= look; }) {}
  CancelToken* token() { return &token_; }

 private:
  int seen_ = 0;
  CancelToken token_;
};

}  // namespace tarn::testing
