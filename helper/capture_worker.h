#pragma once
// CaptureWorker: takes screenshots on a thread of its own, each within a
// bound, so that a display that stops answering cannot stop the caller.
//
// Why a thread: xcb gives no way to bound the wait in its connection
// handshake, so a capture against an X server that has been stopped
// (SIGSTOP) or hangs can block for as long as the server does. The helper's
// socket server runs on one thread; if a capture ran there, such a server
// would stop it from accepting and answering anyone. Here the capture runs on
// the worker thread while the caller's coroutine waits for it, or for the
// bound, on its own executor. Nothing else of the helper runs on the worker.
//
// One capture runs at a time, in the order asked. When a caller's bound runs
// out first, the caller gets a Platform failure and the capture is abandoned:
// it ends on the worker whenever the display lets it, and its result is
// dropped. Captures asked for meanwhile wait behind it within their own
// bounds; those whose callers have given up before they start are skipped.
// Once the display answers again, captures work again.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "helper/capture.h"

namespace vellmark::helper {

class CaptureWorker {
 public:
  // Each capture makes a new capturer with `make_capturer` on the worker
  // thread and captures once with it. The thread starts with the first capture.
  explicit CaptureWorker(CapturerFactory make_capturer);
  // Drops the captures not yet started and waits for the one in progress,
  // unless its caller has already given up on it (then it is left to end on
  // its own, and its result is dropped).
  ~CaptureWorker();
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;

  // Takes one screenshot on the worker thread. Completes with its result, or
  // with Platform "no screenshot within N ms: the display is not answering"
  // when `bound` (which includes the wait behind earlier captures) runs out
  // first. A capturer that cannot be made gives its CaptureError; one that
  // throws gives Platform with the exception's text.
  asio::awaitable<CaptureResult> capture(std::chrono::milliseconds bound);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vellmark::helper
