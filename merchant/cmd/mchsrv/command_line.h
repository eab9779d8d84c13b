#pragma once

// mchsrv's command line. The service takes its settings from the configuration centre, so the
// only arguments are --help (-h), --version and --check-config FILE.

#include <string>

namespace mchsrv_cmd {

// What the command line asks for.
enum class Request { kServe, kHelp, kVersion, kCheckConfig, kInvalid };

struct CommandLine {
  Request request = Request::kServe;
  std::string file = {};  // of kCheckConfig
};

// Reads the arguments of main. kInvalid for anything but none, one --help or -h, one
// --version, or --check-config followed by one file name.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// Prints the help text (what mchsrv reads and from where) on standard output.
void PrintHelp();

// Prints "mchsrv <package version>" on standard output.
void PrintVersion();

// Prints why the command line was refused, and where the help is, on standard error.
void PrintInvalid(int argc, const char* const* argv);

}  // namespace mchsrv_cmd
