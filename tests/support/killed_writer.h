#pragma once
// Kills a writer process at every step of a save (mode change, creation,
// write, rename ...), for tests that a save cut short by a power cut or a
// watchdog leaves a sound file.

#include <functional>
#include <string>

namespace testsupport {

// For each of `rounds` rounds: starts a child that calls `save_once(i)` for
// i = 0, 1, 2 ... without end, waits for its first save, then kills it with
// SIGKILL right after the n-th change it makes to the files of `dir` (n runs
// through 1 to 8), and calls `check()` in the test process. Test failures are
// reported through gtest.
void killWriterAtEachStep(const std::string& dir, int rounds, const std::function<void(int i)>& save_once,
                          const std::function<void()>& check);

}  // namespace testsupport
