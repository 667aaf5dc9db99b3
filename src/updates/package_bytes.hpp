#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrin::updates {

// The bytes of a downloaded package in one contiguous buffer that grows by reallocation. Large
// buffers are mapped memory that the system moves without copying when they grow, so a package
// of unknown length is never held twice while it arrives.
class PackageBytes {
  public:
    PackageBytes() = default;
    PackageBytes(PackageBytes&& other) noexcept;
    PackageBytes& operator=(PackageBytes&& other) noexcept;
    PackageBytes(const PackageBytes&) = delete;
    PackageBytes& operator=(const PackageBytes&) = delete;
    ~PackageBytes();

    // A copy of the bytes (empty when the memory cannot be had).
    static PackageBytes copy_of(std::string_view bytes);

    // Makes room for `size` bytes in all; false when the memory cannot be had.
    bool reserve(std::size_t size);
    // Appends the bytes; false, keeping what was held, when the memory cannot be had.
    bool append(std::string_view bytes);

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tovrin::updates
