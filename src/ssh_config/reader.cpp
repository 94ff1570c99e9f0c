/*
 * Reads an OpenSSH client configuration and its Include files into concrete host aliases, each
 * with its resolved host, user and port. Reader keeps state across every file: blocks_ lists Host
 * and Match blocks in reading order, and current_ marks the block that receives HostName, User and
 * Port lines. read_file loads one bounded file and hands each split line to apply, which opens
 * blocks, records aliases, or recurses through include back into read_file. finish resolves the
 * aliases only after the last file, since a later block can still give an alias settings.
 */
#include "ssh_config/reader.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace remote::ssh_config {

namespace {

namespace fs = std::filesystem;

struct Setting {
    std::string keyword;  // lower case
    std::string value;
};

// A Host block (its patterns) or a Match block (never applied: its conditions are not ours to
// evaluate). Lines before the first Host apply to every host.
struct Block {
    std::vector<std::string> patterns;
    bool match = false;
    std::vector<Setting> settings;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_pattern(std::string_view name) {
    return name.starts_with('!') || name.find_first_of("*?") != std::string_view::npos;
}

// Whether a Host line's pattern list selects `alias`: some pattern matches and no negated one.
bool selects(const std::vector<std::string>& patterns, const std::string& alias) {
    // Example: patterns {"*", "!db"} with alias "db": "*" sets matched, then "!db" matches and
    // returns false at once; a list holding only negations never selects anything.
    bool matched = false;
    for (const auto& pattern : patterns) {
        const bool negated = pattern.starts_with('!');
        const std::string p = lower(negated ? std::string_view(pattern).substr(1) : std::string_view(pattern));
        // FNM_NOESCAPE makes a backslash an ordinary character.
        if (::fnmatch(p.c_str(), alias.c_str(), FNM_NOESCAPE) != 0) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// Splits a line into its keyword and arguments: white space separates, one '=' may follow the
// keyword, double quotes group.
std::expected<std::vector<std::string>, std::string> split_line(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const auto space = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t' || line[at] == '\r'; };
    bool keyword_done = false;
    while (i < line.size()) {
        while (i < line.size() && space(i)) ++i;
        if (i >= line.size()) break;
        // After the keyword, one '=' is taken as a separator, so "Port=22", "Port = 22" and "Port
        // 22" all give {"Port","22"}; clearing keyword_done lets a second '=' start an ordinary
        // word.
        if (keyword_done && words.size() == 1 && line[i] == '=') {
            ++i;
            keyword_done = false;  // only one '='
            continue;
        }
        std::string word;
        // Text between the quotes is taken literally, with no escapes, and "" gives an empty word.
        if (line[i] == '"') {
            const auto end = line.find('"', i + 1);
            if (end == std::string_view::npos) return std::unexpected("unterminated quote");
            word = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && !space(i) && !(words.empty() && line[i] == '=')) word += line[i++];
        }
        words.push_back(std::move(word));
        if (words.size() == 1) keyword_done = true;
    }
    return words;
}

class Reader {
public:
    // The first block selects "*" and starts as current, so settings before any Host apply to
    // every alias and, being first, win over later blocks.
    Reader(fs::path ssh_dir, fs::path home) : ssh_dir_(std::move(ssh_dir)), home_(std::move(home)) {
        blocks_.push_back(Block{{"*"}, false, {}});
    }

    std::expected<void, std::string> read_file(const fs::path& path, std::size_t depth) {
        if (read_.files.size() >= kMaxFiles)
            return std::unexpected(fmt::format("{}: more than {} files included", path.string(), kMaxFiles));
        REMOTE_TRY_ASSIGN(std::string text, load(path));
        std::error_code ec;
        // Files are compared by canonical path, or by the path as written when that fails, so a
        // file reached again by another spelling inside its own chain is still caught.
        const fs::path canonical = fs::weakly_canonical(path, ec);
        const std::string key = ec ? path.string() : canonical.string();
        if (std::find(open_.begin(), open_.end(), key) != open_.end())
            return std::unexpected(fmt::format("{}: Include loop: the file includes itself", path.string()));
        // open_ holds only the files still being read, so a file included twice one after the
        // other is read twice; a loop is only a file inside its own include chain.
        open_.push_back(key);
        read_.files.push_back(path);
        std::string_view rest = text;
        std::size_t number = 0;
        while (!rest.empty()) {
            ++number;
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto where = [&] { return fmt::format("{}:{}", path.string(), number); };
            if (line.size() > kMaxLineBytes)
                return std::unexpected(fmt::format("{}: line longer than {} bytes", where(), kMaxLineBytes));
            REMOTE_TRY_ASSIGN_MAP(auto words, platform::error_context(where()), split_line(line));
            // Every line is split before the '#' test, so a comment line must still split cleanly,
            // for example without an unterminated quote.
            if (words.empty() || words[0].starts_with('#')) continue;
            REMOTE_TRY_MAP(platform::error_context(where()), apply(words, depth));
        }
        open_.pop_back();
        return {};
    }

    // read_ is moved out, so this is called once.
    std::expected<ConfigRead, std::string> finish() {
        for (const auto& alias : aliases_) read_.hosts.push_back(resolve(alias));
        return std::move(read_);
    }

private:
    std::expected<std::string, std::string> load(const fs::path& path) {
        const auto failed = [&](int error) {
            return std::unexpected(fmt::format("cannot read {}: {}", path.string(), platform::os_error_text(error)));
        };
        // O_NONBLOCK keeps open from waiting on a FIFO, and the regular-file test below then
        // refuses it along with devices and directories.
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) return failed(errno);
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return failed(errno);
        if (!S_ISREG(info.st_mode))
            return std::unexpected(fmt::format("cannot read {}: not a regular file", path.string()));
        // Reading into kMaxFileBytes + 1 bytes lets one extra byte reveal a file that is too large
        // without reading all of it.
        std::string text(kMaxFileBytes + 1, '\0');
        std::size_t filled = 0;
        while (filled < text.size()) {
            const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(errno);
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled > kMaxFileBytes)
            return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kMaxFileBytes));
        // total_ adds up every file's size, so kMaxTotalBytes bounds the whole Include tree.
        total_ += filled;
        if (total_ > kMaxTotalBytes)
            return std::unexpected(
                fmt::format("{}: the included files hold more than {} bytes", path.string(), kMaxTotalBytes));
        text.resize(filled);
        return text;
    }

    std::expected<void, std::string> apply(const std::vector<std::string>& words, std::size_t depth) {
        const std::string keyword = lower(words[0]);
        const std::vector<std::string> args(words.begin() + 1, words.end());
        if (keyword == "host") {
            if (args.empty()) return std::unexpected("Host needs at least one pattern");
            // Concrete names count toward kMaxPatterns as well, since resolve tests each of them
            // for every alias.
            patterns_ += args.size();
            if (patterns_ > kMaxPatterns)
                return std::unexpected(fmt::format("more than {} Host patterns", kMaxPatterns));
            blocks_.push_back(Block{args, false, {}});
            current_ = blocks_.size() - 1;
            for (const auto& name : args) {
                if (is_pattern(name)) {
                    ++read_.skipped_patterns;
                } else if (seen_.insert(lower(name)).second) {
                    if (aliases_.size() >= kMaxHosts)
                        return std::unexpected(fmt::format("more than {} host aliases", kMaxHosts));
                    aliases_.push_back(name);
                }
            }
            return {};
        }
        if (keyword == "match") {
            // A Match block has no patterns and becomes current, so settings after it are stored
            // but never applied.
            blocks_.push_back(Block{{}, true, {}});
            current_ = blocks_.size() - 1;
            ++read_.skipped_match;
            return {};
        }
        if (keyword == "include") return include(args, depth);
        if (keyword == "hostname" || keyword == "user" || keyword == "port") {
            if (args.size() != 1) return std::unexpected(fmt::format("{} takes one value", words[0]));
            // The port is checked here so that resolve can take parse_port's value without testing
            // it.
            if (keyword == "port") REMOTE_TRY(parse_port(args[0]));
            blocks_[current_].settings.push_back({keyword, args[0]});
        }
        return {};  // every other keyword is not ours, and none is ever run
    }

    std::expected<void, std::string> include(const std::vector<std::string>& args, std::size_t depth) {
        if (args.empty()) return std::unexpected("Include needs a file name");
        // The top file has depth 0, so an Include in a file at depth 15 is read at depth 16, while
        // one in a file at depth 16 is refused.
        if (depth + 1 > kMaxIncludeDepth)
            return std::unexpected(fmt::format("Include nested deeper than {} files", kMaxIncludeDepth));
        for (const auto& arg : args) {
            fs::path pattern = arg;
            if (arg.starts_with("~/")) {
                pattern = home_ / arg.substr(2);
            } else if (pattern.is_relative()) {
                pattern = ssh_dir_ / pattern;
            }
            glob_t found{};
            // With flags 0, glob returns its matches sorted; GLOB_NOMATCH yields no paths and no
            // error, so a pattern matching nothing is ignored.
            const int status = ::glob(pattern.c_str(), 0, nullptr, &found);
            std::vector<fs::path> paths;
            if (status == 0) {
                for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
            }
            ::globfree(&found);
            if (status != 0 && status != GLOB_NOMATCH)
                return std::unexpected(fmt::format("cannot expand Include {}", arg));
            // An included file's Host lines end the enclosing block only inside that file.
            const std::size_t enclosing = current_;
            for (const auto& path : paths) {
                std::error_code ec;
                if (fs::is_directory(path, ec)) continue;
                REMOTE_TRY(read_file(path, depth + 1));
                // Restores the block that was current at the Include, so lines after it in this
                // file go back to that block; blocks the included file opened stay in blocks_ and
                // take part in resolve.
                current_ = enclosing;
            }
        }
        return {};
    }

    static std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be decimal digits within 1-65535: "022" gives 22, while "+22", "22x"
        // and "0" fail; the message shows at most 32 characters.
        if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
            return std::unexpected(fmt::format("bad port '{}'", text.substr(0, 32)));
        return static_cast<std::uint16_t>(value);
    }

    // The first value each setting gets from the blocks that select the alias, as the client does.
    HostEntry resolve(const std::string& alias) const {
        // Blocks are tried in reading order, with included files in place. Example: "Host *" with
        // User a, then "Host web" with User b, gives web the user a, because the first value wins.
        const std::string key = lower(alias);
        std::optional<std::string> host, user, port;
        for (const auto& block : blocks_) {
            if (block.match || !selects(block.patterns, key)) continue;
            for (const auto& s : block.settings) {
                auto& slot = s.keyword == "hostname" ? host : s.keyword == "user" ? user : port;
                if (!slot) slot = s.value;
            }
        }
        // Without HostName the host is the alias itself, without User the user is empty, and
        // without Port the port is 22.
        HostEntry entry{alias, alias, user.value_or(""), 22};
        if (host) entry.host = expand_host(*host, alias);
        if (port) entry.port = *parse_port(*port);
        return entry;
    }

    static std::string expand_host(std::string_view value, std::string_view alias) {
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Example: "%h.lan" with alias "web" gives "web.lan", and "100%%" gives "100%"; any
            // other '%' sequence and a '%' at the end are copied as they are.
            if (value[i] == '%' && i + 1 < value.size() && (value[i + 1] == 'h' || value[i + 1] == '%')) {
                out += value[i + 1] == 'h' ? std::string(alias) : std::string("%");
                ++i;
            } else {
                out += value[i];
            }
        }
        return out;
    }

    fs::path ssh_dir_;
    fs::path home_;
    std::vector<Block> blocks_;
    std::size_t current_ = 0;
    std::vector<std::string> aliases_;
    std::set<std::string> seen_;
    // Stack of the keys of the files being read, used to spot Include loops.
    std::vector<std::string> open_;
    std::size_t total_ = 0;
    std::size_t patterns_ = 0;
    ConfigRead read_;
};

}  // namespace

std::expected<ConfigRead, std::string> read_config(const fs::path& file, const fs::path& ssh_dir,
                                                   const fs::path& home) {
    Reader reader(ssh_dir, home);
    REMOTE_TRY(reader.read_file(file, 0));
    return reader.finish();
}

}  // namespace remote::ssh_config
