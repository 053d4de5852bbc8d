#pragma once
// Running a program as a child of the wizard: started from an argument
// vector (never through a shell), sharing the wizard's standard input,
// output and error, and waited for.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/error_chain.h"

namespace vellmark::wizard::child_process {

// Starts `program` (a path, not searched) with the arguments `args` after
// its own name and the environment `environment` ("NAME=value" texts), and
// waits for it to end. Returns its exit status, or 128 + the signal that
// ended it. Fails with the system's error text ("No such file or directory
// (os error 2)") when it cannot be started or waited for.
Result<int> run(const std::filesystem::path& program, std::span<const std::string> args,
                std::span<const std::string> environment);

// This process's environment without the variable `name`, followed by
// "name=value" when `value` is given.
std::vector<std::string> environment_with(std::string_view name, std::optional<std::string_view> value);

}  // namespace vellmark::wizard::child_process
