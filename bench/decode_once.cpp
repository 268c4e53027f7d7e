// One decode of a JSON text in a fresh process, for comparing a command's
// CPU time with what decoding its answer alone costs.
//
//   decode_once <file>
//
// Reads the file, decodes it with the program's decoder and exits without
// releasing the decoded value. Exits 0 when the text decodes.

#include <cstdio>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "util/files.h"
#include "util/json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: decode_once <file>\n", stderr);
    return 2;
  }
  auto text = qx::ReadWholeFile(argv[1]);
  if (!text) return 1;
  auto value = qx::ParseJson(*text);
  std::_Exit(value ? 0 : 1);
}
