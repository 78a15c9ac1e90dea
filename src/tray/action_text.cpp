/*
 * Builds the texts the tray's actions show from the daemon program's captured output and reports.
 * Error details are cut down to the last few trimmed, non-empty lines, and a hint naming the log
 * folder stands in when nothing is left. The recovery-codes block is either lifted out on its own
 * or removed from the rest of the output, using a matching rule: it starts at the banner and ends
 * at a line of equals signs. Device helpers pick the pending devices, build pick-list labels and
 * map a chosen label back to its device. The functions keep no state and can be called in any
 * order.
 */
#include "tray/action_text.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "tray/log_dir.h"
#include "tray/strings.h"

namespace murkle::tray {

namespace {

// CR LF to LF, split, trim each line and drop the empty ones.
std::vector<std::string> nonEmptyLines(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& line : splitLines(replaceAll(output, "\r\n", "\n"))) {
    std::string t = trimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string lastLines(const std::vector<std::string>& lines, size_t n) {
  // Joining starts at index size-n, or 0 when there are n or fewer lines: 10 lines with n=8 start
  // at index 2 and keep the last eight.
  return joinLines(lines, lines.size() > n ? lines.size() - n : 0, "\n");
}

std::string nameOrUnnamed(const DeviceInfo& d) {
  std::string name = trimSpace(d.Name);
  return name.empty() ? "(unnamed device)" : name;
}

}  // namespace

std::string daemonErrorDetail(std::string_view output) {
  auto lines = nonEmptyLines(output);
  // Empty or whitespace-only output leaves nothing to show, so the user is pointed at the log
  // folder instead.
  if (lines.empty()) return logDirHint();
  return lastLines(lines, 8);
}

std::string signInErrorDetail(std::string_view output) {
  // Removing the prompt text leaves the rest of its line, so a line that held only the prompt
  // becomes empty and is dropped.
  auto lines = nonEmptyLines(replaceAll(replaceAll(output, "\r\n", "\n"), "Account password: ", ""));
  if (lines.empty()) {
    // When logDirPath gives nothing, a fixed default folder is named so the message still points
    // somewhere.
    std::string dir = logDirPath();
    return "Enrollment did not complete and init produced no output. Check the server URL and " +
           shortPath(dir.empty() ? "~/.local/state/murkle/logs" : dir) + "/.";
  }
  return lastLines(lines, 6);
}

std::string joinErrorDetail(std::string_view output, std::string_view code) {
  std::string c = trimSpace(code);
  if (c.empty()) return daemonErrorDetail(output);
  // Every occurrence of the trimmed code is replaced before lines are cut, so the one-time code
  // never reaches the dialog; a blank code goes straight through unchanged.
  return daemonErrorDetail(replaceAll(output, c, "…"));
}

std::string firstLine(std::string_view text) {
  std::string t = trimSpace(text);
  size_t nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

std::optional<std::string> recoveryCodesBlock(std::string_view initOutput) {
  // The block starts at the banner wherever it appears, even partway through a line, and the text
  // before it is left out.
  size_t start = initOutput.find("=== RECOVERY CODES");
  if (start == std::string_view::npos) return std::nullopt;
  auto lines = splitLines(initOutput.substr(start));
  std::string block;
  for (size_t i = 0; i < lines.size(); ++i) {
    block += lines[i];
    block += '\n';
    std::string t = trimSpace(lines[i]);
    // From the second line on, the first line whose trimmed text begins with 19 equals signs
    // closes the block and is kept in it; with no such line, the block runs to the end of the
    // output.
    if (i > 0 && t.size() > 18 && t.compare(0, 19, std::string(19, '=')) == 0) break;
  }
  while (!block.empty() && block.back() == '\n') block.pop_back();
  return block;
}

std::string withoutRecoveryCodes(std::string_view initOutput) {
  std::vector<std::string> kept;
  bool inBlock = false;
  for (const auto& line : splitLines(initOutput)) {
    // Any line containing the banner starts a hidden stretch; that line and everything through the
    // closing equals line are dropped, and with no closing line the rest of the output is dropped.
    if (!inBlock && line.find("=== RECOVERY CODES") != std::string::npos) {
      inBlock = true;
      continue;
    }
    if (inBlock) {
      std::string t = trimSpace(line);
      if (t.size() > 18 && t.compare(0, 19, std::string(19, '=')) == 0) inBlock = false;
      continue;
    }
    kept.push_back(line);
  }
  std::string out;
  // Kept lines are rejoined with single line feeds and no trailing one.
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  return out;
}

std::string humanizeExpiry(int64_t seconds) {
  if (seconds <= 0) return "a short time";
  if (seconds < 60) return "less than a minute";
  // Rounds to the nearest minute: 89 s gives (89+30)/60 = 1, so "about 1 minute"; 90 s gives
  // 120/60 = 2.
  int64_t minutes = (seconds + 30) / 60;
  if (minutes == 1) return "about 1 minute";
  return fmt::format("about {} minutes", minutes);
}

std::string addDeviceMessage(const EnrollToken& token) {
  std::string m = "Add another computer to your account without your password.\n\n";
  m += "On the NEW computer, open Murkle Tray and choose “Join with Code…”, then enter:\n\n";
  // The server line appears only when the token carries a non-blank URL.
  if (std::string url = trimSpace(token.ServerURL); !url.empty()) m += "Server:  " + url + "\n";
  m += "Token:   " + token.Token + "\n\n";
  m += "Valid for " + humanizeExpiry(token.ExpiresIn) + ", one time only. ";
  m += "Sign In isn’t needed on the new computer — use Join with this token. ";
  m += "Treat this token like a password while it’s valid.";
  return m;
}

std::vector<DeviceInfo> pendingDevices(const DevicesReport& report) {
  std::vector<DeviceInfo> out;
  for (const auto& d : report.Devices) {
    if (!d.ThisDevice && equalFoldAscii(trimSpace(d.Status), "pending")) out.push_back(d);
  }
  return out;
}

std::vector<std::string> approvePickLabels(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> out;
  // deviceForLabel rebuilds these labels to match a choice, so both must keep this exact format.
  for (const auto& d : devices) out.push_back(nameOrUnnamed(d) + "  —  " + d.ID);
  return out;
}

std::optional<DeviceInfo> deviceForLabel(std::string_view chosen, const std::vector<DeviceInfo>& devices) {
  std::string c = trimSpace(chosen);
  auto labels = approvePickLabels(devices);
  // Labels come from the same list, so index i pairs each label with its device.
  for (size_t i = 0; i < devices.size(); ++i) {
    if (labels[i] == c) return devices[i];
  }
  // An empty id ends every text; it names no device.
  for (const auto& d : devices) {
    // The fallback takes the first device whose id is a suffix of the trimmed choice, so "Laptop —
    // abc123" with changed spacing still matches id "abc123".
    if (!d.ID.empty() && c.size() >= d.ID.size() && c.compare(c.size() - d.ID.size(), d.ID.size(), d.ID) == 0)
      return d;
  }
  return std::nullopt;
}

std::string approveConfirmMessage(const DeviceInfo& device) {
  return "Approve this device so it can decrypt your files?\n\nName:    " + nameOrUnnamed(device) + "\n" +
         "Device:  " + device.ID + "\n\n" +
         "Approval seals your account key to it. Only approve a device you just set up and trust.";
}

std::string deviceDisplayName(const DeviceInfo& device) {
  std::string name = trimSpace(device.Name);
  if (!name.empty()) return name;
  // Ids shorter than 8 characters give a generic phrase instead of a prefix.
  if (device.ID.size() < 8) return "the device";
  return "device " + device.ID.substr(0, 8);
}

std::string addFolderSuccessMessage(std::string_view path, std::string_view prefix) {
  // The path is trimmed but the prefix is shown exactly as given.
  std::string m = "Now syncing:\n" + trimSpace(path) + "  →  " + std::string(prefix) + "/";
  if (std::string note = nestedFolderNote(path); !note.empty()) m += "\n\n" + note;
  return m;
}

std::string nestedFolderNote(std::string_view path) {
  std::string p = trimSpace(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  std::string element = p.substr(slash + 1);
  if (element.empty() || element == "." || element == "/") return {};
  // Example: "/home/a/Work/Work/" gives element "Work" and parent "/home/a/Work", whose last
  // element "Work" matches in folded case, so the note is returned; for "/Work" the parent is "/",
  // its element is empty, and there is no note.
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  std::string parentElement = parent.substr(parent.rfind('/') + 1);
  if (parentElement.empty() || foldCase(element) != foldCase(parentElement)) return {};
  return "That's a nested " + element + " folder (" + element + " inside " + element + ") — " +
         "you may have meant the parent folder " + parent + ".";
}

bool isPermissionDenied(std::string_view text) {
  std::string lower = toLowerAscii(text);
  // Each needle is searched for anywhere in the lowercased text, so platform wordings and errno
  // names all count.
  for (const char* needle : {"operation not permitted", "permission denied", "access is denied", "eperm", "eacces",
                             "not permitted", "tcc"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace murkle::tray
