#pragma once
// A child process for the device tests, its output collected in a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

extern char** environ;

namespace remote::device::test_peer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process whose standard output and error go to a file.
class Process {
public:
    // `input`, when given, becomes the child's standard input; otherwise it reads /dev/null.
    Process(std::vector<std::string> argv, const fs::path& log, const std::vector<std::string>& extra_env = {},
            int input = -1)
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
        if (input >= 0) {
            posix_spawn_file_actions_adddup2(&actions, input, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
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
    pid_t pid() const { return pid_; }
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

}  // namespace remote::device::test_peer
