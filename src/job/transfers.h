// The HTTP transfers of artifact uploads, run so that a fiber waits for its
// own without holding a thread. A store that stalls keeps a transfer waiting
// for as long as it likes (uploads have no time-out), and a transfer run on a
// fiber's worker thread would hold that thread, and with it every other fiber
// of the worker. So a fiber's transfer is handed to one thread of the
// process that runs them all at once through curl's multi interface, and the
// fiber parks until it ends: a stalled store then costs a connection, not a
// thread. The transfer's callbacks run on that thread.
//
// Elsewhere (plain threads, or a fiber that may not park), and when that
// thread cannot start, the transfer runs on the calling thread.
#pragma once

#include <curl/curl.h>

namespace tarn::artifact {

// Runs the transfer that `curl` is set up for to its end, as
// curl_easy_perform does, and returns its result. Cancelling the calling
// code's operation (core/cancel.h) aborts a transfer handed over at once,
// with CURLE_ABORTED_BY_CALLBACK.
CURLcode perform_transfer(CURL* curl);

// In a forked child: the parent's transfer thread and connections are not
// the child's; later transfers start afresh.
void transfers_after_fork_in_child();

}  // namespace tarn::artifact
