#include "endpoint/http/ca_bundle.h"

#ifndef VL_CA_BUNDLE_FILE
#error "VL_CA_BUNDLE_FILE must name the PEM bundle to build in"
#endif

// The bundle's bytes are placed in read-only data by the assembler, so the
// build reads the file once and nothing at run time does.
asm(".pushsection .rodata,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl vl_builtin_ca_begin\n"
    ".hidden vl_builtin_ca_begin\n"
    "vl_builtin_ca_begin:\n"
    ".incbin \"" VL_CA_BUNDLE_FILE "\"\n"
    ".globl vl_builtin_ca_end\n"
    ".hidden vl_builtin_ca_end\n"
    "vl_builtin_ca_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char vl_builtin_ca_begin[];
extern "C" const char vl_builtin_ca_end[];

namespace vellmark::endpoint::http {

std::string_view builtin_ca_bundle() {
  return {vl_builtin_ca_begin, static_cast<std::size_t>(vl_builtin_ca_end - vl_builtin_ca_begin)};
}

}  // namespace vellmark::endpoint::http
