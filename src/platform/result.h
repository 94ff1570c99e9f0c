#pragma once
// One way to pass a failure on. Failures are values (std::expected); these macros keep the
// error path of a step that can fail to one line:
//
//   std::expected<Profile, std::string> read(const Json& fields) {
//       REMOTE_TRY_ASSIGN(auto name, string_member(fields, "name"));
//       REMOTE_TRY(check_name(name));
//       return Profile{std::move(name)};
//   }
//
// The enclosing function returns std::expected whose error type can be built from the
// step's error type.
#include <expected>
#include <utility>

#define REMOTE_RESULT_CONCAT_(a, b) a##b
#define REMOTE_RESULT_CONCAT(a, b) REMOTE_RESULT_CONCAT_(a, b)

// Evaluates the expression (a std::expected of any value type); on failure returns its error.
// The expression may contain commas.
#define REMOTE_TRY(...)                                                    \
    do {                                                                   \
        if (auto remote_try_result_ = (__VA_ARGS__); !remote_try_result_) \
            return std::unexpected(std::move(remote_try_result_).error()); \
    } while (false)

// Evaluates the expression; on failure returns its error, else declares or assigns `decl`
// (`auto id`, or an existing variable) with the value moved out.
#define REMOTE_TRY_ASSIGN(decl, ...) \
    REMOTE_TRY_ASSIGN_(decl, REMOTE_RESULT_CONCAT(remote_try_result_, __LINE__), __VA_ARGS__)
#define REMOTE_TRY_ASSIGN_(decl, tmp, ...)                    \
    auto tmp = (__VA_ARGS__);                                 \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
