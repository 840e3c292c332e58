#pragma once
// CRCs of the DRM audio framing (ETSI ES 201 980): register preset to all ones, bits fed most
// significant first, result the ones' complement of the register. Both take a bit count: the last
// byte may be used partially (its high bits only). Zero bits give 0.
#include <cstdint>

// Generator x^8 + x^4 + x^3 + x^2 + 1.
uint8_t dec_crc8_bits(const uint8_t* data, uint64_t bit_count);

// Generator x^16 + x^12 + x^5 + 1.
uint16_t dec_crc16_bits(const uint8_t* data, uint64_t bit_count);
