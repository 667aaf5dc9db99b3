/*
 * Owns a buffer from the malloc family. Moves take the pointer over and leave the source empty,
 * the destructor frees it, and growth goes through realloc so the bytes already held are kept.
 */
#include "updates/package_bytes.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tovrin::updates {

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
    if (this != &other) {
        // The buffer held so far is freed before the other one is taken over; freeing a null
        // pointer does nothing.
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

PackageBytes::~PackageBytes() {
    std::free(data_);
}

PackageBytes PackageBytes::copy_of(std::string_view bytes) {
    PackageBytes copy;
    (void)copy.append(bytes);
    return copy;
}

bool PackageBytes::reserve(std::size_t size) {
    if (size <= capacity_) {
        return true;
    }
    void* grown = std::realloc(data_, size);
    if (grown == nullptr) {
        return false;
    }
    data_ = static_cast<char*>(grown);
    capacity_ = size;
    return true;
}

bool PackageBytes::append(std::string_view bytes) {
    if (bytes.empty()) {
        return true;
    }
    // Comparing with the free room instead of adding first cannot overflow; `needed < size_`
    // catches a sum that wrapped.
    if (bytes.size() > capacity_ - size_) {
        const std::size_t needed = size_ + bytes.size();
        // Growth at least doubles: with capacity 100 and size 90, appending 20 needs 110 and
        // reserves max(110, 200) = 200.
        if (needed < size_ || !reserve(std::max(needed, capacity_ * 2))) {
            return false;
        }
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

}  // namespace tovrin::updates
