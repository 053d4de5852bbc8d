// vellmark-wizard: the console setup wizard.
#include <csignal>
#include <cstdio>

#include "endpoint/terminal.h"
#include "wizard/wizard.h"

int main() {
  // A console that went away is a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const auto status = vellmark::wizard::wizard_main();
  if (status) return *status;
  std::fflush(stdout);
  vellmark::endpoint::terminal::print_error(stderr, status.error());
  return 1;
}
