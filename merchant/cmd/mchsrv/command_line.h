#pragma once

// mchsrv's command line. The service takes its settings from the configuration centre, so the
// only arguments are --help (-h) and --version.

namespace mchsrv_cmd {

// What the command line asks for.
enum class Request { kServe, kHelp, kVersion, kInvalid };

// Reads the arguments of main. kInvalid for anything but none, one --help or -h, or one
// --version.
Request ParseCommandLine(int argc, const char* const* argv);

// Prints the help text (what mchsrv reads and from where) on standard output.
void PrintHelp();

// Prints "mchsrv <package version>" on standard output.
void PrintVersion();

// Prints why the command line was refused, and where the help is, on standard error.
void PrintInvalid(int argc, const char* const* argv);

}  // namespace mchsrv_cmd
