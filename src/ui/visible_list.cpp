#include "ui/visible_list.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "doc/text.h"

namespace remote::ui {

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether the lower-cased `field` contains `query` (already lower-cased). ASCII fields, the
// common case, are searched in place without building the lower-cased copy.
bool contains_lowered(std::string_view field, std::string_view query) {
    if (!is_ascii(field)) return doc::to_lower(field).find(query) != std::string::npos;
    if (query.size() > field.size()) return false;
    const char first = query.front();
    for (std::size_t i = 0; i + query.size() <= field.size(); ++i) {
        if (ascii_lower(field[i]) != first) continue;
        std::size_t j = 1;
        while (j < query.size() && ascii_lower(field[i + j]) == query[j]) ++j;
        if (j == query.size()) return true;
    }
    return false;
}

// The part of a name its sort key is made of: names that only differ past it keep their order,
// and a name another replica made huge costs the sort no more than a short one.
std::string_view sort_prefix(std::string_view name) {
    constexpr std::size_t kSortKeyBytes = 1024;
    if (name.size() <= kSortKeyBytes) return name;
    std::size_t end = kSortKeyBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace

std::vector<const doc::ConnectionProfile*> visible_list(const std::vector<doc::ConnectionProfile>& profiles,
                                                        std::string_view search) {
    const std::string query = doc::to_lower(doc::trim(search));

    // Entries are small so the sort moves little; the lower-cased names sit beside them.
    struct Entry {
        const doc::ConnectionProfile* profile;
        std::size_t key;
    };
    std::vector<Entry> kept;
    std::vector<std::string> keys;
    kept.reserve(profiles.size());
    keys.reserve(profiles.size());
    for (const auto& p : profiles) {
        const bool keep = query.empty() || contains_lowered(p.name, query) || contains_lowered(p.host, query) ||
                          contains_lowered(p.user, query) || contains_lowered(p.group, query) ||
                          contains_lowered(doc::kind_stored_label(p.kind), query);
        if (!keep) continue;
        kept.push_back({&p, keys.size()});
        keys.push_back(doc::to_lower(sort_prefix(p.name)));
    }
    std::stable_sort(kept.begin(), kept.end(), [&keys](const Entry& a, const Entry& b) {
        if (a.profile->favorite != b.profile->favorite) return a.profile->favorite;
        return keys[a.key] < keys[b.key];  // std::string compares bytes as unsigned char
    });
    std::vector<const doc::ConnectionProfile*> out;
    out.reserve(kept.size());
    for (const auto& e : kept) out.push_back(e.profile);
    return out;
}

}  // namespace remote::ui
