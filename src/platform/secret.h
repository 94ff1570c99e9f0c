#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace remote::platform {

// Overwrites memory that held a secret with zeros, in a way the compiler cannot drop.
void wipe(void* bytes, std::size_t size) noexcept;

// Holds a password, a passphrase or a key file's text. The bytes are wiped when the value
// is dropped or overwritten, copies are impossible (only moves), and there is deliberately
// no stream or fmt output: the only way to the bytes is `reveal()` (or `data()` while it is
// filled), which is greppable.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    // `size` zero bytes to be filled in place, so the secret is never copied by a growing buffer.
    static Secret zeroed(std::size_t size);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    // The secret bytes, valid while this value lives and is not moved from.
    std::string_view reveal() const noexcept { return {data_ ? data_.get() : "", size_}; }
    // The same bytes NUL-terminated, for C interfaces that take a password string.
    const char* c_str() const noexcept { return data_ ? data_.get() : ""; }
    // The bytes to fill in place (a NUL always follows them).
    char* data() noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    friend std::ostream& operator<<(std::ostream&, const Secret&) = delete;

private:
    void wipe() noexcept;

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace remote::platform
