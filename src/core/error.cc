/*
 * Renders an error chain as text: each message on its own line, outermost first.
 */
#include "core/error.h"

namespace tarn {

std::string Error::report() const {
  std::string out = message_;
  for (const Error* e = source(); e != nullptr; e = e->source()) {
    out += '\n';
    out += e->message();
  }
  return out;
}

}  // namespace tarn
