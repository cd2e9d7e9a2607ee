/*
 * Deciphers or enciphers the flash database with RC4. The keystream restarts at every fixed-size
 * chunk. RC4Transform copies each chunk read by ConvertFlashDatabase, then XORs it with the first
 * keystream bytes of a fresh RC4Init schedule through RC4Crypt.
 */
#include "app/flashdatabase.h"

#include <cstdio>
#include <cstring>
#include <utility>

void RC4Init(RC4State& state, const uint8_t* key, uint32_t keyLength) {
  for (int k = 0; k < 256; ++k) state.s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    // With keyLength 0 the key adds nothing and is never read.
    j = static_cast<uint8_t>(j + state.s[k] + (keyLength ? key[k % keyLength] : 0));
    std::swap(state.s[k], state.s[j]);
  }
  state.i = 0;
  state.j = 0;
}

void RC4Crypt(RC4State& state, uint8_t* data, uint32_t length) {
  uint8_t i = state.i, j = state.j;
  for (uint32_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state.s[i]);
    std::swap(state.s[i], state.s[j]);
    data[n] ^= state.s[static_cast<uint8_t>(state.s[i] + state.s[j])];
  }
  state.i = i;
  state.j = j;
}

void RC4Transform(const uint8_t* key, uint32_t keyLength, const uint8_t* input, uint32_t length,
                  uint8_t* output) {
  // memmove lets output overlap or equal input.
  if (length) std::memmove(output, input, length);
  RC4State state;
  RC4Init(state, key, keyLength);
  RC4Crypt(state, output, length);
}

int ConvertFlashDatabase(const char* sourcePath, const char* targetPath) {
  if (!sourcePath || !targetPath) return 0;
  std::FILE* in = std::fopen(sourcePath, "rb");
  if (!in) return 0;
  std::FILE* out = std::fopen(targetPath, "wb+");
  if (!out) {
    std::fclose(in);
    return 0;
  }
  const auto* key = reinterpret_cast<const uint8_t*>(kFlashDbKey);
  const auto keyLength = static_cast<uint32_t>(std::strlen(kFlashDbKey));
  uint8_t chunk[kFlashDbChunk];
  uint8_t plain[kFlashDbChunk];
  int result = 1;
  // Each chunk restarts the keystream, so a 250-byte file is done as 100, 100 and 50 bytes, each
  // from keystream byte 0.
  while (!std::feof(in)) {
    size_t n = std::fread(chunk, 1, sizeof chunk, in);
    if (n == 0) break;  // end of file or a read error: nothing more to write
    RC4Transform(key, keyLength, chunk, static_cast<uint32_t>(n), plain);
    if (std::fwrite(plain, 1, n, out) != n) {
      result = 0;  // a full disk must not pass for a complete copy
      break;
    }
  }
  // A source that could not be read to its end must not pass for a full copy.
  if (std::ferror(in)) result = 0;
  // fclose flushes buffered output, so a late write failure shows up only here.
  if (std::fclose(out) != 0) result = 0;
  std::fclose(in);
  return result;
}
