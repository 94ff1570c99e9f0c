#pragma once
// `remote ctl CALL [ARGS]`: the automation endpoint's command-line client. It prints the
// call's result as JSON on stdout; an error goes to stderr as one line with a non-zero status.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/automation.h"

namespace remote::platform {

// The request for the arguments after "ctl". Relative screenshot names are taken from `cwd`.
[[nodiscard]] std::expected<AutomationRequest, std::string> parse_ctl_arguments(const std::vector<std::string>& args,
                                                                                const std::filesystem::path& cwd);
std::string ctl_usage();

// Sends one request line to the endpoint at `socket` and waits up to `timeout` for the answer
// line. Errors (no endpoint, no answer, an answer too long) are one line of text.
[[nodiscard]] std::expected<std::string, std::string> exchange_automation_request(const std::filesystem::path& socket,
                                                                                  const std::string& line,
                                                                                  std::chrono::milliseconds timeout);

// Runs the client; returns the exit status: 0 done, 1 the call failed, 2 a usage error.
int run_ctl(const std::vector<std::string>& args);

}  // namespace remote::platform
