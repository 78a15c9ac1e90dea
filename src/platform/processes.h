#pragma once
// The process list and process control the service needs: find the running copies of
// a program, probe a process id, and stop processes (SIGTERM, a grace period, SIGKILL).

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace murkle::platform {

// Live processes of the calling user whose program file is named `name` (the base
// name of /proc/PID/exe without a " (deleted)" mark, or /proc/PID/comm when the link
// cannot be read), leaving out the calling process and exited (zombie) processes.
std::vector<int> findProcessesByName(const std::string& name);

// The environment a process was started with; empty when it cannot be read.
std::map<std::string, std::string> processEnvironment(int pid);

// True when a process with this id exists and has not exited, including one we may
// not signal (EPERM); a zombie has exited. False for ids of 0 or below.
bool processAlive(int pid);

// Sends SIGTERM to each process, waits up to `grace` for all of them to exit, then
// sends SIGKILL to the rest and waits up to `killWait`. A process that already left
// counts as stopped. Throws Error naming the first process that could not be
// signalled or did not exit.
void stopProcesses(const std::vector<int>& pids,
                   std::chrono::milliseconds grace = std::chrono::seconds(5),
                   std::chrono::milliseconds killWait = std::chrono::seconds(3));

}  // namespace murkle::platform
