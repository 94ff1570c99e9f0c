/*
 * Turns the header's fixed preference tables into libssh session options. Each list is tried name
 * by name, cut to the names this build accepts, and written back as one comma-joined list per
 * option. apply_client_config does this after turning off config-file reading and Nagle handling.
 * It then sets the re-key limits and the connect-phase blocking timeout, and returns the preferred
 * names that were rejected so a caller can report them.
 */
#include "ssh/client_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/result.h"
#include "platform/tcp_stream.h"

namespace remote::ssh {

std::vector<std::string_view> supported_names(ssh_session session, ssh_options_e option,
                                              std::span<const std::string_view> names,
                                              std::vector<std::string_view>* dropped) {
    std::vector<std::string_view> kept;
    for (const std::string_view name : names) {
        const std::string one(name);
        // Each accepted probe overwrites the option with this one name, so the caller must set the
        // final joined list afterwards.
        if (ssh_options_set(session, option, one.c_str()) == SSH_OK) {
            kept.push_back(name);
        } else if (dropped != nullptr) {
            dropped->push_back(name);
        }
    }
    return kept;
}

std::expected<void, std::string> set_blocking_timeout(ssh_session session, std::chrono::milliseconds timeout) {
    // The libssh timeout takes two longs, so the duration is split. For example, 2500 ms becomes 2
    // seconds and 500 * 1000 = 500000 microseconds.
    const long seconds = static_cast<long>(timeout.count() / 1000);
    const long microseconds = static_cast<long>(timeout.count() % 1000 * 1000);
    if (ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &microseconds) != SSH_OK) {
        return std::unexpected(std::string(ssh_get_error(session)));
    }
    return {};
}

std::expected<AppliedConfig, std::string> apply_client_config(ssh_session session) {
    AppliedConfig applied;

    // Our settings only: no ~/.ssh/config, no system configuration.
    const int no = 0;
    if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_NODELAY, &no) != SSH_OK) {
        return std::unexpected(std::string(ssh_get_error(session)));
    }

    for (const AlgorithmPreference& preference : algorithm_preferences) {
        for (std::size_t i = 0; i < preference.options.size(); ++i) {
            const ssh_options_e option = preference.options[i];
            // Key exchange, host key and public key name the same option in both slots, so their
            // list is tried and set only once.
            if (i > 0 && option == preference.options[0]) continue;
            std::vector<std::string_view> dropped;
            const auto kept = supported_names(session, option, preference.names, &dropped);
            if (kept.empty()) {
                // One list with no accepted name aborts everything, and options already set on the
                // session stay as they are.
                return std::unexpected(fmt::format("no {} algorithm of ours is available", preference.label));
            }
            // Only the first direction's rejects are recorded, so a cipher that is missing in both
            // directions is reported once, not twice.
            if (i == 0) {
                for (const auto name : dropped)
                    applied.dropped.push_back(fmt::format("{}: {}", preference.label, name));
            }
            // For example, kept {"aes256-ctr", "aes128-ctr"} becomes "aes256-ctr,aes128-ctr",
            // still in our order of preference.
            const std::string list = fmt::format("{}", fmt::join(kept, ","));
            if (ssh_options_set(session, option, list.c_str()) != SSH_OK) {
                return std::unexpected(std::string(ssh_get_error(session)));
            }
        }
    }

    const std::uint64_t data = rekey_bytes;
    const std::uint32_t time = rekey_seconds;
    if (ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &data) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &time) != SSH_OK) {
        return std::unexpected(std::string(ssh_get_error(session)));
    }
    // The worker cuts this to what is left of its connect deadline before every blocking step,
    // and sets the open shell's own limit once the shell runs.
    REMOTE_TRY(set_blocking_timeout(session, platform::kConnectTimeLimit));
    return applied;
}

}  // namespace remote::ssh
