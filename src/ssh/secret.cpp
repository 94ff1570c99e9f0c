/*
 * Keeps a secret string in a heap buffer with a trailing NUL, and zeroes that buffer with
 * libsodium before freeing it, both on destruction and before a move assignment replaces it.
 */
#include "ssh/secret.h"

#include <sodium.h>

#include <cstring>
#include <utility>

#include "platform/crypto.h"

namespace remote::ssh {

Secret::Secret(std::string_view text) : data_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
    std::memcpy(data_.get(), text.data(), text.size());
    data_[text.size()] = '\0';
}

Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Secret::~Secret() {
    wipe();
}

void Secret::wipe() noexcept {
    if (data_) {
        platform::init_crypto();
        // The + 1 also zeroes the trailing NUL the constructor wrote.
        sodium_memzero(data_.get(), size_ + 1);
        data_.reset();
    }
    size_ = 0;
}

}  // namespace remote::ssh
