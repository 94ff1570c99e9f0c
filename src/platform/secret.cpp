/*
 * Keeps secret bytes in a heap array one byte longer than the secret, so a NUL always follows
 * them, and zeroes that array through libsodium before it is freed or replaced. Moves hand the
 * array over and zero the source's size, while assignment and destruction both go through the
 * member wipe.
 */
#include "platform/secret.h"

#include <sodium.h>

#include <cstring>
#include <utility>

#include "platform/crypto.h"

namespace remote::platform {

void wipe(void* bytes, std::size_t size) noexcept {
    if (size == 0) return;
    init_crypto();
    sodium_memzero(bytes, size);
}

Secret Secret::zeroed(std::size_t size) {
    Secret secret;
    secret.data_ = std::make_unique<char[]>(size + 1);  // value-initialised: all zero
    secret.size_ = size;
    return secret;
}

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
        // The extra byte is the trailing NUL, which is zeroed too.
        platform::wipe(data_.get(), size_ + 1);
        data_.reset();
    }
    size_ = 0;
}

}  // namespace remote::platform
