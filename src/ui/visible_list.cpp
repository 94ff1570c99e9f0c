#include "ui/visible_list.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "doc/text.h"

namespace remote::ui {

namespace {

bool contains_lowered(std::string_view field, std::string_view query) {
    return doc::to_lower(field).find(query) != std::string::npos;
}

}  // namespace

std::vector<const doc::ConnectionProfile*> visible_list(const std::vector<doc::ConnectionProfile>& profiles,
                                                        std::string_view search) {
    const std::string query = doc::to_lower(doc::trim(search));

    struct Entry {
        const doc::ConnectionProfile* profile;
        std::string key;
    };
    std::vector<Entry> kept;
    kept.reserve(profiles.size());
    for (const auto& p : profiles) {
        std::string name = doc::to_lower(p.name);
        const bool keep = query.empty() || name.find(query) != std::string::npos ||
                          contains_lowered(p.host, query) || contains_lowered(p.user, query) ||
                          contains_lowered(p.group, query) ||
                          contains_lowered(doc::kind_stored_label(p.kind), query);
        if (keep) kept.push_back({&p, std::move(name)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
        if (a.profile->favorite != b.profile->favorite) return a.profile->favorite;
        return a.key < b.key;  // std::string compares bytes as unsigned char
    });
    std::vector<const doc::ConnectionProfile*> out;
    out.reserve(kept.size());
    for (const auto& e : kept) out.push_back(e.profile);
    return out;
}

}  // namespace remote::ui
