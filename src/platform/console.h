#pragma once
// Console facilities: telling a terminal from a pipe and keeping typed secrets off
// the screen.

namespace murkle::platform {

// True when fd refers to a terminal.
bool isTerminal(int fd);

// Turns terminal echo off on fd for the guard's lifetime. The previous settings come
// back on every way out: destruction (normal return or exception) and the signals
// that end a process from the keyboard or the session (SIGINT, SIGQUIT, SIGTERM,
// SIGHUP), whose handlers restore the terminal and then let the signal take its
// previous course. One guard at a time per process. Throws Error when the terminal
// settings cannot be read or changed, so a secret is never read with echo on.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace murkle::platform
