#include "commands/root.h"

// The command program: every command, with those that need the network kit
// handed to the network program installed beside it.
int main(int argc, char** argv) { return qx::commands::Main(argc, argv); }
