/*
 * Builds a Runtime around one io_context. multi_thread starts worker threads that run it, while
 * single_thread leaves running to block_on through run_until. The work guard keeps run() from
 * returning while the context is idle. The PoolService registered on the context lets
 * blocking_pool_of find the pool from a bare executor.
 */
#include "endpoint/runtime/runtime.h"

#include <fmt/format.h>

#include <system_error>

namespace vellmark::endpoint::runtime {

namespace {

// Lets code that has only an executor find the runtime's blocking pool.
class PoolService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolService(asio::execution_context& context) : service(context) {}
  // Set once, while the runtime is built and before any thread runs.
  void set_pool(BlockingPool* pool) { pool_ = pool; }
  BlockingPool* pool() const { return pool_; }

 private:
  void shutdown() override {}
  BlockingPool* pool_ = nullptr;
};

asio::execution_context::id PoolService::id;

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::multi_thread(std::size_t worker_threads) {
  // hardware_concurrency() may return 0, so the max guarantees at least one worker.
  if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime(true));
  if (auto started = rt->start_workers(worker_threads); !started) return std::unexpected(started.error());
  return rt;
}

Result<std::unique_ptr<Runtime>> Runtime::single_thread() { return std::unique_ptr<Runtime>(new Runtime(false)); }

Runtime::Runtime(bool multi_threaded)
    : context_(multi_threaded ? ASIO_CONCURRENCY_HINT_SAFE : 1),
      work_(asio::make_work_guard(context_)),
      multi_threaded_(multi_threaded) {
  asio::use_service<PoolService>(context_).set_pool(&pool_);
}

Runtime::~Runtime() { stop(); }

Result<void> Runtime::start_workers(std::size_t count) {
  try {
    // If starting a thread throws partway, stop() joins the threads already started before the
    // error is returned.
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { context_.run(); });
  } catch (const std::system_error& e) {
    stop();
    return std::unexpected(Error(fmt::format("start runtime worker thread: {}", e.what())));
  }
  return {};
}

void Runtime::run_until(const std::shared_ptr<std::atomic<bool>>& done) {
  while (!done->load() && !stopped_) {
    // The single-threaded block_on completion calls context_.stop(), so each run needs a restart
    // first; the loop ends once the operation is done or the runtime stops.
    context_.restart();
    context_.run();
  }
}

void Runtime::stop() {
  if (stopped_) return;
  // Setting stopped_ first makes the destructor's call after an explicit stop() a no-op.
  stopped_ = true;
  work_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_.shutdown();
}

BlockingPool* Runtime::blocking_pool_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  // Without this check use_service would create a PoolService with a null pool on a foreign
  // context.
  if (!asio::has_service<PoolService>(context)) return nullptr;
  return asio::use_service<PoolService>(context).pool();
}

}  // namespace vellmark::endpoint::runtime
