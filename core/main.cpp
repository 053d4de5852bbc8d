// vellmark-core: the service (under systemd or in a console).
#include "core/process.h"

int main(int argc, char** argv) { return vellmark::core::process::process_main(argc, argv); }
