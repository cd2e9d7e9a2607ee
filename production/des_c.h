#pragma once
#include <cstdint>

// The cipher of the password sector: the DES structure (FIPS 46-3 tables,
// 16 rounds, ECB) with this system's own bit numbering, single key or two-key
// triple encryption (encrypt-decrypt-encrypt). With that numbering it is not
// interchangeable with a standard DES library.
//
// Bit k (0..63) of an 8-byte block is bit k mod 8 of byte k / 8, counted from
// the least significant bit, and an S-box's 4-bit value is spread least
// significant bit first. The standard numbering (most significant bit first
// in both places) exists only to check the structure against published DES
// vectors.
//
// Every call works on its own buffers: objects used by different threads need
// no lock.
class DES_C {
 public:
  enum class Numbering { kSystem, kStandard };

  explicit DES_C(Numbering numbering = Numbering::kSystem);
  virtual ~DES_C();

  // Encrypts (decrypt false) or decrypts length bytes from in to out in
  // blocks of 8; out and in may be the same buffer. A key longer than 8 bytes
  // selects two-key triple encryption with key bytes 0..15. A last partial
  // block is taken zero-padded and only its length is written back, so no
  // byte past either buffer is touched (such a block cannot be decrypted
  // again). 1 done; 0 refused (a missing buffer or key, length 0).
  int Run(uint8_t* out, const uint8_t* in, uint32_t length, const uint8_t* key, uint32_t keyLength,
          bool decrypt);

  // keyBytes = the first 16 key bytes, zero-padded; round keys 1 from bytes
  // 0..7 and, for keys of 9 bytes or more, round keys 2 from bytes 8..15.
  void SetKey(const uint8_t* key, uint32_t keyLength);

  // One block through the 16 rounds with the given round keys (taken in
  // reverse order to decrypt).
  void Block(uint8_t* out8, const uint8_t* in8, const uint8_t (*subkeys)[48], bool decrypt) const;

  uint8_t subkeys1[16][48];  // round keys, one byte per bit
  uint8_t subkeys2[16][48];
  uint8_t twoKey = 0;
  uint8_t keyBytes[16];

 private:
  void RoundKeys(const uint8_t* key8, uint8_t (*out)[48]) const;
  void Unpack(const uint8_t* bytes8, uint8_t* bits64) const;
  void Pack(const uint8_t* bits64, uint8_t* bytes8) const;

  Numbering numbering_;
};
