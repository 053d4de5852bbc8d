#pragma once
// Test support: a stand-in program (a shell script) that records how the
// wizard started it and ends with a chosen status.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vellmark::wizard::test_support {

class StandIn {
 public:
  // Writes the script at `program`; its records go beside it.
  StandIn(std::filesystem::path program, int exit_status)
      : program_(std::move(program)),
        args_file_(program_.string() + ".args"),
        code_file_(program_.string() + ".code") {
    std::filesystem::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\n"
                            << "printf '%s\\n' \"$@\" > '" << args_file_.string() << "'\n"
                            << "printf '%s' \"${VL_ENROLLMENT_CODE-(unset)}\" > '" << code_file_.string() << "'\n"
                            << "exit " << exit_status << "\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& program() const { return program_; }
  bool ran() const { return std::filesystem::exists(args_file_); }
  // Its arguments after its own name.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::ifstream in(args_file_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // VL_ENROLLMENT_CODE as it saw it, or "(unset)".
  std::string code() const {
    std::ifstream in(code_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path args_file_;
  std::filesystem::path code_file_;
};

}  // namespace vellmark::wizard::test_support
