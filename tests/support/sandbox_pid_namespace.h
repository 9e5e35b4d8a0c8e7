#pragma once
// tarvex-sandbox's --pid: the program runs under a small init, PID 1 of a
// PID namespace of its own, so that whatever it starts (daemons in sessions
// of their own, a browser, peers) ends when the sandbox ends: the kernel
// kills every process of a namespace whose PID 1 is gone.
//
// The sandbox process itself stays outside the namespace, as the init's
// parent: it passes SIGINT, SIGTERM and SIGHUP on, ends the init when the
// program takes too long to stop, and removes the sandbox's root folder
// afterwards. It gets SIGTERM when its own parent dies, and the init gets
// SIGKILL when the sandbox process dies, so nothing outlives the caller.

#include <sys/types.h>

#include <string>

namespace sandbox {

// Forks the init into a new PID namespace. Returns in the init (with
// TARVEX_SANDBOX_PID set to its pid as the caller's /proc shows it, for
// nsenter); in the caller it supervises the init and exits with its status,
// removing `rootToRemove` (when not empty) once the init is gone, or at
// once when the namespace or the init cannot be made.
void enterPidNamespace(const std::string& rootToRemove);

// In the init, after the sandbox is set up: runs the program as its only
// child, reaps every orphan of the namespace, passes the stop signals on,
// and exits with the program's status.
[[noreturn]] void runAsInit(char** argv);

}  // namespace sandbox
