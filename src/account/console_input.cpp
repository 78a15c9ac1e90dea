/*
 * Reads prompted answers, hidden passwords and piped password lines through the command's Io
 * streams. promptPassword turns echo off only when io.in is the real standard input and that input
 * is a terminal. Every reader either trims or strips the line before returning it.
 */
#include "account/console_input.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "account/text.h"
#include "base/error.h"
#include "platform/console.h"

namespace murkle::account {

namespace {

// Only the real standard input can be a console; an injected stream never is.
bool inputIsConsole(const Io& io) {
  // Stream addresses are compared, so a test that injects its own istream takes the plain path
  // even when the process has a terminal.
  return &io.in == &std::cin && platform::isTerminal(STDIN_FILENO);
}

// One line without its line feed; nullopt when nothing could be read at all.
std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

std::string prompt(Io& io, std::string_view label, std::string_view def) {
  if (def.empty())
    io.out << label << ": ";
  else
    io.out << label << " [" << def << "]: ";
  io.out.flush();
  // A failed read becomes "" through value_or, so EOF returns the default just as an empty answer
  // does.
  std::string answer = trimSpace(readLine(io.in).value_or(""));
  if (answer.empty()) return std::string(def);
  return answer;
}

std::string promptPassword(Io& io, std::string_view label) {
  io.out << label << ": ";
  io.out.flush();
  if (!inputIsConsole(io)) {
    std::string line = readLine(io.in).value_or("");
    std::string answer = trimSpace(line);
    // The raw line is wiped once its trimmed copy exists.
    wipe(line);
    return answer;
  }
  std::optional<std::string> line;
  try {
    // EchoOff lives only inside the try block, so echo is back on before the line feed is written
    // or any error is wrapped.
    platform::EchoOff hidden(STDIN_FILENO);
    line = readLine(io.in);
  } catch (const std::exception& e) {
    throw Error::wrap("read password", e);
  }
  // The Enter key was not echoed, so this line feed keeps later output off the prompt line.
  io.out << "\n";
  io.out.flush();
  if (!line) throw Error("read password: EOF");
  std::string answer = trimSpace(*line);
  wipe(*line);
  return answer;
}

std::string readPasswordLine(Io& io) {
  std::string line;
  if (!std::getline(io.in, line)) {
    throw Error(io.in.bad() ? "read password from stdin: read error"
                            : "read password from stdin: EOF");
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace murkle::account
