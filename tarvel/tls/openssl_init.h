#pragma once

namespace tarvel::tls {

// Starts OpenSSL for the process without its clean-up at exit: that clean-up frees the
// library's tables while event loops and workers may still be in a handshake, as they are
// when a process returns from main with connections open. The tables go with the process.
//
// Runs before main (a static initializer of this file, ahead of any other user of OpenSSL that
// starts in main, such as libcurl's global init); calling it again does nothing. Every maker of
// a session calls it, which also keeps this file in the programs that use TLS.
//
// Thread-safety: safe from any thread.
void InitOpenssl();

}  // namespace tarvel::tls
