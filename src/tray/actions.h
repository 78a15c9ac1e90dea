#pragma once
// What the menu items do. Each action collects its input in dialogs, runs the daemon
// program through the bridge, tells the user the outcome and refreshes the menu. Every
// action does nothing when the daemon program was not found.

namespace murkle::tray {

class Ui;

void onSignIn(Ui& ui);
void onJoin(Ui& ui);
void onAddDevice(Ui& ui);
void onApproveDevice(Ui& ui);
void onAddFolder(Ui& ui);
void onReset(Ui& ui);
void onTogglePause(Ui& ui);
// One sync pass (when the daemon is known), then a refresh.
void onRefreshNow(Ui& ui);

}  // namespace murkle::tray
