// flashcipher PLAIN.ini OUT.vh: enciphers the flash database for shipping.
#include <cstdio>

#include "app/flashdatabase.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flashcipher PLAIN.ini OUT.vh\n");
    return 2;
  }
  if (!ConvertFlashDatabase(argv[1], argv[2])) {
    std::fprintf(stderr, "flashcipher: cannot convert %s into %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
