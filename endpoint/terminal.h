#pragma once
// The lines the programs print to a terminal outside the log: the error
// that ends a program and the progress lines of enrollment. Outside text
// reaches them (a server's reply, a stored file, the environment), so each
// goes out with its control characters escaped as the log escapes them
// (endpoint/text/escape.h): such a line can neither send the terminal a
// command nor split itself into lines that were never printed.
//
//   print_line(stream, line)             the line escaped, then a line end
//   print_report(stream, prefix, error)  prefix and the error's report: the
//                                        report's own line ends and indents
//                                        kept, every link of the chain
//                                        escaped whole (a line end inside a
//                                        link is shown as "\n")
//
// Both flush the stream, so the line is seen before the program waits or
// ends. A stream that fails to write (a closed terminal) loses the line;
// nothing else can be done with it.

#include <cstdio>
#include <string>
#include <string_view>

#include "endpoint/error_chain.h"

namespace vellmark::endpoint::terminal {

void print_line(std::FILE* stream, std::string_view line);

void print_report(std::FILE* stream, std::string_view prefix, const Error& error);

// The error that ends a program: print_report with "Error: ".
void print_error(std::FILE* stream, const Error& error);

}  // namespace vellmark::endpoint::terminal
