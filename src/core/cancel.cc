#include "core/cancel.h"

namespace tarn {
namespace {
thread_local CancelToken* current = nullptr;
}  // namespace

CancelToken* current_cancel_token() { return current; }

CancelScope::CancelScope(CancelToken* token) : previous_(current) { current = token; }
CancelScope::~CancelScope() { current = previous_; }

}  // namespace tarn
