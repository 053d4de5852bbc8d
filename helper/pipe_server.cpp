// Placeholder until the socket server lands: `serve` reports that it is not
// available. To be replaced by the real server.
#include "helper/pipe_server.h"

namespace vellmark::helper {

asio::awaitable<Error> serve_pipe(PipeServerOptions) {
  co_return Error("the helper socket server is not available in this build");
}

}  // namespace vellmark::helper
