// vellmark-helper: the per-user capture helper.
#include <string>
#include <vector>

#include "helper/modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return vellmark::helper::run_helper(args);
}
