#include "cli/root.h"

int main(int argc, char** argv) { return qx::cli::Main(argc, argv); }
