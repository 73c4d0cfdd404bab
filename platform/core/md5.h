#pragma once
// MD5 (RFC 1321), for message signatures and attachment digests.
//
// Our own small implementation rather than libcrypto's: a `tarnix classify`
// run by a delivery agent for every arriving message spends more time
// loading and initialising libcrypto (about 1.5 ms of CPU) than on the whole
// classification, and MD5 is the only thing the engine needs of it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Md5 {
public:
    using Digest = std::array<std::uint8_t, 16>;

    Md5();
    void Update(std::string_view bytes);
    // The digest of everything given; the object is spent afterwards.
    Digest Finish();

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_;
    std::uint64_t length_ = 0; // bytes given so far
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
};

// The digest of the bytes, as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

} // namespace platform
