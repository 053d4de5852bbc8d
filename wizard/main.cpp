// vellmark-wizard: the console setup wizard.
#include <csignal>
#include <cstdio>

#include "wizard/wizard.h"

int main() {
  // A console that went away is a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const auto status = vellmark::wizard::wizard_main();
  if (status) return *status;
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
  return 1;
}
