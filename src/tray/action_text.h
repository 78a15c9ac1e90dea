#pragma once
// The texts the tray's actions show: error details cut from the daemon's output,
// the recovery-codes block, device and folder messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/reports.h"

namespace murkle::tray {

// The last 8 non-empty trimmed lines of the output, or the log-folder hint.
std::string daemonErrorDetail(std::string_view output);
// Like daemonErrorDetail with init's password prompt removed and the last 6 lines.
std::string signInErrorDetail(std::string_view output);
// daemonErrorDetail with every occurrence of the one-time code replaced by "…".
std::string joinErrorDetail(std::string_view output, std::string_view code);
// The trimmed text up to its first line feed.
std::string firstLine(std::string_view text);
// The "=== RECOVERY CODES" banner through the closing line of equals signs, or none.
std::optional<std::string> recoveryCodesBlock(std::string_view initOutput);
// The output with the recovery-codes block (as recoveryCodesBlock finds it) taken out,
// for texts that are not shown privately.
std::string withoutRecoveryCodes(std::string_view initOutput);

std::string humanizeExpiry(int64_t seconds);
std::string addDeviceMessage(const EnrollToken& token);

// Devices other than this one whose status is "pending" (trimmed, any case).
std::vector<DeviceInfo> pendingDevices(const DevicesReport& report);
// "name  —  id" per device ("(unnamed device)" for a blank name).
std::vector<std::string> approvePickLabels(const std::vector<DeviceInfo>& devices);
// The device a chosen label names: an exact label first, else the first whose id ends
// the chosen text.
std::optional<DeviceInfo> deviceForLabel(std::string_view chosen, const std::vector<DeviceInfo>& devices);
std::string approveConfirmMessage(const DeviceInfo& device);
std::string deviceDisplayName(const DeviceInfo& device);

std::string addFolderSuccessMessage(std::string_view path, std::string_view prefix);
// A hint when the folder's name repeats its parent's (Work/Work), else empty.
std::string nestedFolderNote(std::string_view path);
bool isPermissionDenied(std::string_view text);

}  // namespace murkle::tray
