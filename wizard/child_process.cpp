#include "wizard/child_process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "endpoint/endpoint_error.h"

extern char** environ;

namespace vellmark::wizard::child_process {
namespace {

Error system_error(int code) { return Error(endpoint::IoError::from_errno(code).display()); }

// Pointers to the texts, ended by a null pointer, as exec wants them.
std::vector<char*> pointers_to(std::span<const std::string> texts, const std::string* first = nullptr) {
  std::vector<char*> out;
  out.reserve(texts.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<int> run(const std::filesystem::path& program, std::span<const std::string> args,
                std::span<const std::string> environment) {
  const std::string path = program.string();
  std::vector<char*> argv = pointers_to(args, &path);
  std::vector<char*> envp = pointers_to(environment);
  pid_t pid = -1;
  // posix_spawn reports a program that cannot be executed as its result.
  if (const int failed = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data())) {
    return std::unexpected(system_error(failed));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::vector<std::string> environment_with(std::string_view name, std::optional<std::string_view> value) {
  std::vector<std::string> out;
  const std::string prefix = std::string(name) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(prefix)) out.emplace_back(text);
  }
  if (value) out.push_back(prefix + std::string(*value));
  return out;
}

}  // namespace vellmark::wizard::child_process
