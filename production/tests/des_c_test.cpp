#include "production/des_c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "production/tests/cfgimage_testutil.h"

namespace {

using cfgtest::Hex;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Encrypt(DES_C& des, const std::vector<uint8_t>& plain,
                             const std::vector<uint8_t>& key) {
  std::vector<uint8_t> out(plain.size(), 0);
  EXPECT_EQ(des.Run(out.data(), plain.data(), static_cast<uint32_t>(plain.size()), key.data(),
                    static_cast<uint32_t>(key.size()), false),
            1);
  return out;
}

// With the standard bit numbering switched on, the structure must give the
// published DES results: the tables, the key schedule and the round order.
TEST(DesStructure, StandardNumberingGivesThePublishedVectors) {
  struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
  } vectors[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      // Two keys, encrypt-decrypt-encrypt; cross-checked with a standard
      // triple-DES library (two 8-byte blocks in ECB).
      {"0123456789ABCDEFFEDCBA9876543210", "0123456789ABCDEF0011223344556677",
       "1A4D672DCA6CB33531A7364CAC91CA39"},
  };
  DES_C des(DES_C::Numbering::kStandard);
  for (const auto& v : vectors) {
    const auto cipher = Encrypt(des, Hex(v.plain), Hex(v.key));
    EXPECT_EQ(cipher, Hex(v.cipher)) << v.key;
    std::vector<uint8_t> back(cipher.size());
    ASSERT_EQ(des.Run(back.data(), cipher.data(), static_cast<uint32_t>(cipher.size()),
                      Hex(v.key).data(), static_cast<uint32_t>(Hex(v.key).size()), true),
              1);
    EXPECT_EQ(back, Hex(v.plain)) << v.key;
  }
}

// The system's numbering: least significant bit first in the bytes and in the
// S-box values. Expected values from an independent reference of the FIPS
// tables (checked on the standard vectors first) through the identity
// DES_C(K, P) = R(DES'(R(K), R(P))), R = the bit order of each byte reversed,
// DES' = DES with each S-box value's four bits reversed.
TEST(DesSystemNumbering, KnownBlocksAndPasswordSectors) {
  DES_C des;
  EXPECT_EQ(Encrypt(des, Hex("0123456789ABCDEF"), Hex("133457799BBCDFF1")),
            Hex("E2B15123A7ECC76B"));
  EXPECT_EQ(des.twoKey, 0);
  // An 8-byte key: single encryption of each block.
  EXPECT_EQ(Encrypt(des, Bytes("ABCDEFGH12345678"), Bytes("KEY08BYT")),
            Hex("C6E258856A728130B6F35612A568CE55"));
  // The password sector: 24 bytes under their own first 16 (two keys).
  const auto password = Bytes("Secret-Pass-0123456789AB");
  EXPECT_EQ(Encrypt(des, password, password),
            Hex("54ACE24218194C8A651C29CCDEC3A51517218D081173F7A2"));
  EXPECT_EQ(des.twoKey, 1);
  std::vector<uint8_t> abc(24, 0);
  std::memcpy(abc.data(), "abc", 3);
  EXPECT_EQ(Encrypt(des, abc, abc), Hex("6C03A3927B152482A6CAE5BAE0F49C10A6CAE5BAE0F49C10"));
  const std::vector<uint8_t> zeros(24, 0);
  EXPECT_EQ(Encrypt(des, zeros, zeros), Hex("5CDC63E65BC03C645CDC63E65BC03C645CDC63E65BC03C64"));
}

TEST(DesSystemNumbering, RoundTripsInPlaceAndTwoKeyOrder) {
  DES_C des;
  const auto key = Bytes("0123456789abcdefIGNORED");  // only 16 bytes count
  std::vector<uint8_t> data = Bytes("twenty-four bytes here!!");
  const auto plain = data;
  ASSERT_EQ(des.Run(data.data(), data.data(), 24, key.data(), 23, false), 1);
  EXPECT_NE(data, plain);
  EXPECT_EQ(std::vector<uint8_t>(des.keyBytes, des.keyBytes + 16), Bytes("0123456789abcdef"));
  auto sixteen = key;
  sixteen.resize(16);
  EXPECT_EQ(Encrypt(des, plain, sixteen), data);
  ASSERT_EQ(des.Run(data.data(), data.data(), 24, key.data(), 23, true), 1);
  EXPECT_EQ(data, plain);

  // Two keys: E(K1), D(K2), E(K1) on every block.
  DES_C single;
  const std::vector<uint8_t> k1(sixteen.begin(), sixteen.begin() + 8);
  const std::vector<uint8_t> k2(sixteen.begin() + 8, sixteen.end());
  std::vector<uint8_t> step = Encrypt(single, plain, k1);
  ASSERT_EQ(single.Run(step.data(), step.data(), 24, k2.data(), 8, true), 1);
  EXPECT_EQ(Encrypt(single, step, k1), Encrypt(des, plain, sixteen));
}

TEST(DesSystemNumbering, RefusesAndStaysInsideTheBuffers) {
  DES_C des;
  uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t buffer[16] = {};
  EXPECT_EQ(des.Run(buffer, buffer, 0, key, 8, false), 0);
  EXPECT_EQ(des.Run(nullptr, buffer, 8, key, 8, false), 0);
  EXPECT_EQ(des.Run(buffer, nullptr, 8, key, 8, false), 0);
  EXPECT_EQ(des.Run(buffer, buffer, 8, nullptr, 8, false), 0);

  // Lengths 1..8 make one block; a partial block is read zero-padded and
  // written only as far as the length goes (buffers of exactly the length,
  // so that the sanitizer sees any byte past them).
  for (uint32_t n = 1; n <= 8; ++n) {
    std::vector<uint8_t> in(n, 0x5A), out(n, 0xEE);
    ASSERT_EQ(des.Run(out.data(), in.data(), n, key, 8, false), 1);
    uint8_t padded[8] = {}, whole[8];
    std::memcpy(padded, in.data(), n);
    ASSERT_EQ(des.Run(whole, padded, 8, key, 8, false), 1);
    EXPECT_EQ(std::memcmp(out.data(), whole, n), 0) << n;
  }
}

}  // namespace
