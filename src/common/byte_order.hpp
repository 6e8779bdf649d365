#pragma once

// Little-endian field access on byte buffers. Every read and write names the
// buffer's size, so an offset taken from the wire can never reach past it:
// an access that does not fit returns false and touches nothing.

#include <cstddef>
#include <cstdint>

namespace devip {

// True when `width` bytes starting at `offset` lie inside a buffer of `size` bytes.
constexpr bool fits(std::size_t size, std::size_t offset, std::size_t width) {
    return offset <= size && width <= size - offset;
}

// Reads a little-endian unsigned value of `width` (1..8) bytes; false when out of bounds.
inline bool read_le(const std::uint8_t* buffer, std::size_t size, std::size_t offset, std::size_t width,
                    std::uint64_t& value) {
    if (width == 0 || width > 8 || !fits(size, offset, width)) {
        return false;
    }
    std::uint64_t result = 0;
    for (std::size_t i = width; i-- > 0;) {
        result = (result << 8) | buffer[offset + i];
    }
    value = result;
    return true;
}

// Writes the low `width` (1..8) bytes of `value` little-endian; false when out of bounds.
inline bool write_le(std::uint8_t* buffer, std::size_t size, std::size_t offset, std::size_t width,
                     std::uint64_t value) {
    if (width == 0 || width > 8 || !fits(size, offset, width)) {
        return false;
    }
    for (std::size_t i = 0; i < width; ++i) {
        buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return true;
}

// Convenience forms for the fixed widths that records and frames use.
inline bool read_u32_le(const std::uint8_t* buffer, std::size_t size, std::size_t offset,
                        std::uint32_t& value) {
    std::uint64_t wide = 0;
    if (!read_le(buffer, size, offset, 4, wide)) {
        return false;
    }
    value = static_cast<std::uint32_t>(wide);
    return true;
}

inline bool read_u64_le(const std::uint8_t* buffer, std::size_t size, std::size_t offset,
                        std::uint64_t& value) {
    return read_le(buffer, size, offset, 8, value);
}

inline bool write_u32_le(std::uint8_t* buffer, std::size_t size, std::size_t offset, std::uint32_t value) {
    return write_le(buffer, size, offset, 4, value);
}

inline bool write_u64_le(std::uint8_t* buffer, std::size_t size, std::size_t offset, std::uint64_t value) {
    return write_le(buffer, size, offset, 8, value);
}

}  // namespace devip
