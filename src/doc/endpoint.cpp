#include "doc/endpoint.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/crypto.h"
#include "platform/secret.h"

namespace remote::doc {

namespace {

using Key = std::array<std::uint8_t, 32>;

struct KeyHash {
    // Keys come from other replicas: a hash with a per-process key keeps the table's chains short.
    std::size_t operator()(const Key& k) const noexcept {
        static const auto secret = [] {
            std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
            platform::init_crypto();
            randombytes_buf(bytes.data(), bytes.size());
            return bytes;
        }();
        unsigned char out[crypto_shorthash_BYTES];
        crypto_shorthash(out, k.data(), k.size(), secret.data());
        std::size_t h = 0;
        std::memcpy(&h, out, sizeof h);
        return h;
    }
};

struct Verdicts {
    std::mutex mutex;
    std::unordered_map<Key, bool, KeyHash> by_key;

    void remember(const Key& key, bool valid) {
        if (by_key.size() >= kMaxEndpointVerdicts) by_key.clear();
        by_key.insert_or_assign(key, valid);
    }
};

Verdicts& verdicts() {
    static Verdicts v;
    return v;
}

bool is_valid_point(const Key& key) {
    Verdicts& v = verdicts();
    {
        const std::lock_guard lock(v.mutex);
        if (auto it = v.by_key.find(key); it != v.by_key.end()) return it->second;
    }
    const bool valid = crypto_core_ed25519_is_valid_point(key.data()) == 1;
    const std::lock_guard lock(v.mutex);
    v.remember(key, valid);
    return valid;
}

}  // namespace

std::vector<std::uint8_t> saved_endpoint_verdicts() {
    Verdicts& v = verdicts();
    const std::lock_guard lock(v.mutex);
    std::vector<std::uint8_t> out;
    out.reserve(v.by_key.size() * 33);
    for (const auto& [key, valid] : v.by_key) {
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(valid ? 1 : 0);
    }
    return out;
}

void restore_endpoint_verdicts(std::span<const std::uint8_t> saved) {
    Verdicts& v = verdicts();
    const std::lock_guard lock(v.mutex);
    for (std::size_t at = 0; at + 33 <= saved.size(); at += 33) {
        if (saved[at + 32] > 1) return;
        Key key;
        std::memcpy(key.data(), saved.data() + at, key.size());
        v.remember(key, saved[at + 32] == 1);
    }
}

void forget_endpoint_verdicts() {
    Verdicts& v = verdicts();
    const std::lock_guard lock(v.mutex);
    v.by_key.clear();
}

std::optional<EndpointId> EndpointId::parse(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    platform::init_crypto();
    EndpointId id;
    for (std::size_t i = 0; i < 32; ++i) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[2 * i + j];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else {
                return std::nullopt;
            }
            value = value << 4 | digit;
        }
        id.key[i] = static_cast<std::uint8_t>(value);
    }
    if (!is_valid_point(id.key)) return std::nullopt;
    return id;
}

EndpointId EndpointId::from_secret_seed(const std::array<std::uint8_t, 32>& seed) {
    platform::init_crypto();
    EndpointId id;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(id.key.data(), secret.data(), seed.data());
    platform::wipe(secret.data(), secret.size());
    return id;
}

std::string EndpointId::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : key) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace remote::doc
