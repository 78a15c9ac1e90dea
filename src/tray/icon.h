#pragma once
// The tray icon: an ICO container of PNG images, held in the program.

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace murkle::tray {

// The program's icon file (16, 32, 48 and 256 pixels, each PNG-coded).
const Bytes& trayIconIco();

struct IcoImage {
  int width = 0;  // 256 for the entries that store 0
  int height = 0;
  Bytes png;
};

// The PNG-coded images of an ICO container, in directory order. Entries that are not
// PNG (older bitmap entries) are skipped. Throws Error for a malformed container.
std::vector<IcoImage> icoPngImages(ByteView ico);

}  // namespace murkle::tray
