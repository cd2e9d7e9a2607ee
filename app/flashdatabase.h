#pragma once
#include <cstdint>

// RC4 as published: key schedule, then keystream XORed over the data.
struct RC4State {
  uint8_t s[256];
  uint8_t i;
  uint8_t j;
};

void RC4Init(RC4State& state, const uint8_t* key, uint32_t keyLength);
// XORs data in place with the next length keystream bytes; i and j carry over.
void RC4Crypt(RC4State& state, uint8_t* data, uint32_t length);
// output = input XOR the first length keystream bytes of a fresh schedule.
void RC4Transform(const uint8_t* key, uint32_t keyLength, const uint8_t* input, uint32_t length,
                  uint8_t* output);

// The flash database is stored in 100-byte chunks, each enciphered on its own
// with a fresh keystream under this key.
constexpr const char* kFlashDbKey = "kq7!#m2%zt&&";
constexpr uint32_t kFlashDbChunk = 100;

// Deciphers sourcePath into targetPath (created or truncated; pass a private
// file). The cipher is its own inverse, so the same call enciphers.
// 1 when both files opened and the copy ran, else 0.
int ConvertFlashDatabase(const char* sourcePath, const char* targetPath);
