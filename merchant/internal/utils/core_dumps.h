#pragma once

namespace utils {

// The environment variable that lets mchsrv be dumped: "1" or "yes" keeps the process
// dumpable (core dumps, ptrace by its own user); unset, empty or any other text does not.
inline constexpr char kCoreDumpsVariable[] = "mchsrv_core_dumps";

// Makes this process non-dumpable (prctl PR_SET_DUMPABLE 0) unless kCoreDumpsVariable asks for
// dumps: its memory holds the database password, the user-centre key, the TLS private key and
// the passwords of logins, none of which may land in a core file or be read by another process
// of the same user. Meant to run first thing in main, before any secret is read. Returns whether
// the process stays dumpable.
bool ApplyCoreDumpSetting();

}  // namespace utils
