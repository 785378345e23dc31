// Random bytes, codecs and digests over OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string RandomBytes(size_t n);  // from the system's cryptographic source
std::string RandomHex(size_t n_bytes);  // lower-case, 2*n characters
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes);           // standard alphabet, padded
Result<std::string> Base64Decode(std::string_view text);    // standard alphabet, padding optional
std::string Sha256(std::string_view data);      // 32 raw bytes
std::string Sha256Hex(std::string_view data);   // 64 lower-case hex
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// AES-128 decryption of whole 16-byte blocks, each on its own (ECB), padding left in place: the
// caller checks and strips the padding its protocol uses. key must be 16 bytes and data a multiple
// of 16 bytes long (else kInvalidArgument).
Result<std::string> Aes128DecryptBlocks(std::string_view key, std::string_view data);

}  // namespace base
