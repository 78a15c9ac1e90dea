#pragma once
// Console input shared by the account commands. Every command reads all of its
// answers through io.in, so the buffered reader over standard input is one per command.

#include <string>
#include <string_view>

#include "base/io.h"

namespace murkle::account {

// Writes "label [default]: " (or "label: " without a default) to io.out, reads one
// line and returns it trimmed, or the default when the answer is empty. A failed read
// counts as an empty answer.
std::string prompt(Io& io, std::string_view label, std::string_view def = {});

// Writes "label: " and reads one line. When io.in is the process's standard input and
// that is a terminal, the line is read with echo off (restored on every way out) and a
// line feed is written afterwards; a failed read there is "read password: …".
// Otherwise a failed read counts as an empty answer. The answer is trimmed.
std::string promptPassword(Io& io, std::string_view label);

// Reads up to and including the first line feed and returns the line without its
// trailing carriage returns and line feeds, otherwise untouched. A last line without a
// line feed is accepted; nothing at all is "read password from stdin: EOF".
std::string readPasswordLine(Io& io);

}  // namespace murkle::account
