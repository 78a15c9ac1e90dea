// The end-to-end helpers, built into this program too, so that the session's phases
// can be driven in-process against the real server and real enrolled devices.
#include "e2e/run_binary.cpp"
