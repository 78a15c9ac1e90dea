// Commands whose implementation has not landed yet. Each one is removed from here
// when its own source file defines it. (Every command is implemented now.)
