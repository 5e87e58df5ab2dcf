#pragma once

// Writes a deflate block of fixed codes bit by bit, for streams no compressor makes (reserved length
// codes and the like).

#include <cstdint>
#include <string>

namespace ZanTest {

class FixedCodeBits {
public:
    // value's low n bits, least significant first (header fields and extra bits).
    void put(std::uint32_t value, unsigned n) {
        buffer_ |= value << held_;
        for (held_ += n; held_ >= 8; held_ -= 8, buffer_ >>= 8)
            bytes_.push_back(static_cast<char>(buffer_ & 0xFF));
    }
    // A Huffman code of n bits, most significant first.
    void code(std::uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;)
            put(value >> i & 1u, 1);
    }
    // The bytes written, the last one filled up with zero bits.
    std::string finish() {
        if (held_ > 0)
            put(0, 8 - held_);
        return bytes_;
    }

private:
    std::string bytes_;
    std::uint32_t buffer_ = 0;
    unsigned held_ = 0;
};

} // namespace ZanTest
