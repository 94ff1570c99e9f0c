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
// step's error type. Where the error gains context on the way, or becomes another error type,
// REMOTE_TRY_MAP and REMOTE_TRY_ASSIGN_MAP hand it through a mapping first:
//
//   REMOTE_TRY_MAP(error_context("document store " + path), log.append(changes));
#include <expected>
#include <string>
#include <utility>

namespace remote::platform {

// A mapping for REMOTE_TRY_MAP that puts `context` and ": " before a text error.
inline auto error_context(std::string context) {
    return [context = std::move(context)](const std::string& error) { return context + ": " + error; };
}

}  // namespace remote::platform

#define REMOTE_RESULT_CONCAT_(a, b) a##b
#define REMOTE_RESULT_CONCAT(a, b) REMOTE_RESULT_CONCAT_(a, b)

// Evaluates the expression (a std::expected of any value type); on failure returns its error.
// The expression may contain commas.
#define REMOTE_TRY(...)                                                    \
    do {                                                                   \
        if (auto remote_try_result_ = (__VA_ARGS__); !remote_try_result_)  \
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

// As REMOTE_TRY, but on failure returns `map_error(error)`: `map_error` is a callable taking the
// step's error, evaluated only on failure. A lambda whose captures hold a comma goes in parentheses.
#define REMOTE_TRY_MAP(map_error, ...)                                                  \
    do {                                                                                \
        if (auto remote_try_result_ = (__VA_ARGS__); !remote_try_result_)               \
            return std::unexpected((map_error)(std::move(remote_try_result_).error())); \
    } while (false)

// As REMOTE_TRY_ASSIGN, with the error handed through `map_error` as in REMOTE_TRY_MAP.
#define REMOTE_TRY_ASSIGN_MAP(decl, map_error, ...) \
    REMOTE_TRY_ASSIGN_MAP_(decl, REMOTE_RESULT_CONCAT(remote_try_result_, __LINE__), map_error, __VA_ARGS__)
#define REMOTE_TRY_ASSIGN_MAP_(decl, tmp, map_error, ...)                  \
    auto tmp = (__VA_ARGS__);                                              \
    if (!tmp) return std::unexpected((map_error)(std::move(tmp).error())); \
    decl = std::move(*tmp)
