#include <malloc.h>

#include "base/io.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  // A sync pass allocates and frees the same few transfer and read buffers (hundreds
  // of KiB) for every file. With the default thresholds each free hands them back to
  // the kernel and the next file faults them in again; keeping a few MiB of freed heap
  // makes thousands of small files markedly cheaper while memory stays bounded.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  murkle::Io io = murkle::Io::standard();
  return murkle::cli::run(argc, argv, io);
}
