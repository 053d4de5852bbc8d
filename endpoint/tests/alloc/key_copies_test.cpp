// Checks that the copies of a BYOK key that the providers make for one
// request (the "Bearer " header, the x-api-key header, the Gemini URL, the
// header list handed to libcurl) are wiped before their memory goes back. It
// replaces the global operator new and delete, and libcurl's
// curl_slist_free_all, to look into memory as it is freed, so it is a
// program of its own. libcurl's own internal copies are out of its reach and
// not looked at.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "endpoint/llm/llm.h"
#include "endpoint/prompt.h"

namespace {

// In static storage, so that the test's own bytes of the key never pass
// through the heap.
constexpr char kKey[] = "sk-WipeCheck-6f1d2c3b4a5968778695a4b3c2d1e0f";

std::atomic<bool> g_watching{false};
std::atomic<int> g_freed_blocks_with_key{0};
std::atomic<int> g_header_lists_with_key{0};

bool holds_key(const void* p, std::size_t size) {
  return size >= sizeof kKey - 1 && memmem(p, size, kKey, sizeof kKey - 1) != nullptr;
}

void check_freed(void* p) {
  if (p != nullptr && g_watching.load(std::memory_order_relaxed) && holds_key(p, malloc_usable_size(p))) {
    g_freed_blocks_with_key.fetch_add(1);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Not inlined: the compiler would see malloc's memory freed through free()
// behind a delete expression and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  check_freed(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

// Sees every header list the HTTP client gives back to libcurl.
extern "C" void curl_slist_free_all(curl_slist* list) {
  using Free = void (*)(curl_slist*);
  static const auto real = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "curl_slist_free_all"));
  if (g_watching.load(std::memory_order_relaxed)) {
    for (const curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr && holds_key(node->data, std::strlen(node->data))) {
        g_header_lists_with_key.fetch_add(1);
      }
    }
  }
  real(list);
}

namespace vellmark::endpoint::llm {
namespace {

// Answers every request with a 500 after reading it whole, on plain
// sockets: its buffers are on its stack, so nothing of the key it reads
// reaches the heap that is being watched.
class StackOnlyServer {
 public:
  StackOnlyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StackOnlyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      answer(client);
      ::close(client);
    }
  }

  static void answer(int client) {
    char buffer[64 * 1024];
    std::size_t have = 0;
    std::size_t head_end = 0;
    std::size_t body_length = 0;
    for (;;) {
      const ssize_t n = ::recv(client, buffer + have, sizeof buffer - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      const std::string_view seen(buffer, have);
      if (head_end == 0) {
        const auto end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        head_end = end + 4;
        const auto field = seen.find("ontent-Length: ");  // either case of the C
        if (field != std::string_view::npos && field < head_end) {
          body_length = std::strtoul(buffer + field + 15, nullptr, 10);
        }
      }
      if (have - head_end >= body_length) break;
      // Keep the head; let the body run through the rest of the buffer.
      if (have == sizeof buffer) {
        body_length -= have - head_end;
        have = head_end;
      }
    }
    static constexpr std::string_view kReply =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
    (void)::send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(KeyCopies, EveryCopyOfTheKeyForARequestIsWipedBeforeItIsFreed) {
  StackOnlyServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string endpoint = base + "/v1";
  const std::vector<std::string> ids = {"gambling"};
  const nlohmann::json schema = prompt::response_schema(ids);
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  const AnalysisRequest request{schema, png, prompt::SYSTEM_PROMPT, "user text"};

  for (const char* vendor : {"openai", "openai_compatible", "anthropic", "gemini", "no-such-vendor"}) {
    SCOPED_TRACE(vendor);
    g_freed_blocks_with_key = 0;
    g_header_lists_with_key = 0;
    asio::io_context io;
    ProviderOptions options;
    options.timeout = std::chrono::seconds(10);
    options.base_url_override = base;
    g_watching = true;
    {
      auto provider = build_provider(ProviderChoice{vendor, "model-x", endpoint}, kKey, io.get_executor(), options);
      if (provider) {
        std::optional<AnalysisResult> result;
        asio::co_spawn(io, (*provider)->analyze(request), [&](std::exception_ptr e, AnalysisResult r) {
          if (!e) result = std::move(r);
        });
        io.run();
        io.restart();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, LlmError::Kind::Provider) << result->error().display();
      }
    }
    io.run();  // the client's shutdown, which lets go of libcurl
    g_watching = false;
    EXPECT_EQ(g_freed_blocks_with_key.load(), 0);
    EXPECT_EQ(g_header_lists_with_key.load(), 0);
  }
}

}  // namespace
}  // namespace vellmark::endpoint::llm
