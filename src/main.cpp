#include "commands/root.h"

int main(int argc, char** argv) { return qx::commands::Main(argc, argv); }
