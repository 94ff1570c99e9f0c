#pragma once
// Real relay and share processes on 127.0.0.1 for the device tests, and a client that
// collects what its connection reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "device/connection.h"
#include "support/support.h"

extern char** environ;

namespace remote::device::test_peer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process whose standard output and error go to a file.
class Process {
public:
    Process(std::vector<std::string> argv, const fs::path& log, const std::vector<std::string>& extra_env = {})
        : log_(log) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (const auto& e : extra_env) {
            const auto name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
            if (e.back() != '=') env.push_back(e);  // "NAME=" unsets
        }
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_GT(pid_, 0) << argv[0];
    }
    ~Process() { stop(SIGKILL); }

    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Signals and waits; the exit status, or -1.
    int stop(int number = SIGTERM) {
        if (pid_ <= 0) return exit_code_;
        ::kill(pid_, number);
        return wait();
    }
    int wait() {
        if (pid_ <= 0) return exit_code_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }
    std::string output() const { return remote::test::read_file(log_); }
    // Waits until the output matches `pattern`; the first match's first group (or the match).
    std::optional<std::string> wait_for(const std::string& pattern, std::chrono::milliseconds limit = 15s) const {
        const std::regex re(pattern);
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            const std::string text = output();
            std::smatch match;
            if (std::regex_search(text, match, re)) return match.size() > 1 ? match[1].str() : match[0].str();
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// What a client connection reported, in order, taken one at a time.
class EventLog {
public:
    EventLog() {
        auto [tx, rx] = platform::bounded_queue<ConnectionEvent>(4096);
        sender_ = std::make_shared<platform::QueueSender<ConnectionEvent>>(std::move(tx));
        receiver_ = std::make_unique<platform::QueueReceiver<ConnectionEvent>>(std::move(rx));
    }
    DeviceConnection::Sink sink() {
        auto sender = sender_;
        return [sender](ConnectionEvent event) { sender->send(std::move(event)); };
    }
    std::optional<ConnectionEvent> next(std::chrono::milliseconds limit = 15s) {
        auto event = receiver_->receive_for(limit);
        if (!event) return std::nullopt;
        return std::move(*event);
    }
    // Skips frames until an event of type T (or Ended) arrives.
    template <class T>
    std::optional<T> next_of(std::chrono::milliseconds limit = 15s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!event) return std::nullopt;
            if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
            if (std::holds_alternative<Ended>(*event)) {
                last_end_ = std::get<Ended>(*event);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<Ended> last_end() const { return last_end_; }

private:
    std::shared_ptr<platform::QueueSender<ConnectionEvent>> sender_;
    std::unique_ptr<platform::QueueReceiver<ConnectionEvent>> receiver_;
    std::optional<Ended> last_end_;
};

// A relay process on a free port of 127.0.0.1.
struct RelayProcess {
    explicit RelayProcess(const remote::test::TempDir& dir, std::vector<std::string> options = {})
        : process([&] {
              std::vector<std::string> argv{REMOTE_RELAY_BINARY};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }(), dir / "relay.log", {"VELTO_RELAY=127.0.0.1:0"}) {
        auto found = process.wait_for(R"(listening on 127\.0\.0\.1:(\d+))");
        EXPECT_TRUE(found) << process.output();
        port = found ? static_cast<std::uint16_t>(std::stoi(*found)) : 0;
    }
    HostPort address() const { return {"127.0.0.1", port}; }
    std::string env() const { return "VELTO_RELAY=127.0.0.1:" + std::to_string(port); }
    Process process;
    std::uint16_t port = 0;
};

// A share process with its own identity; `id` is the endpoint id it printed.
struct ShareProcess {
    ShareProcess(const remote::test::TempDir& dir, const std::string& env, std::vector<std::string> options,
                 const std::string& name = "share")
        : process([&] {
              remote::test::make_dir(dir / (name + "-state"), 0700);
              std::vector<std::string> argv{REMOTE_SHARE_BINARY, "--identity",
                                            (dir / (name + "-state") / "share-identity").string()};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }(), dir / (name + ".log"), {env}) {
        auto found = process.wait_for("endpoint id ([0-9a-f]{64})");
        EXPECT_TRUE(found) << process.output();
        if (found) id = *doc::EndpointId::parse(*found);
        EXPECT_TRUE(process.wait_for("waiting for requests")) << process.output();
    }
    Process process;
    doc::EndpointId id;
};

}  // namespace remote::device::test_peer
