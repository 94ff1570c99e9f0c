// Request lines as another program sends them to the automation endpoint: the reader, the
// answer, and the encoding of whatever it accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/automation.h"

using namespace remote::platform;

namespace {

// Answers everything, so that every accepted request reaches an answer.
class Handler final : public EndpointHandler {
public:
    std::expected<AccessNode, std::string> accessibility_tree() override { return AccessNode{}; }
    std::expected<bool, std::string> semantic_action(std::string_view, const SemanticArgument&) override {
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto request = parse_automation_request(line);
    if (request) {
        // What was accepted encodes to a request that reads back.
        if (!parse_automation_request(encode_automation_request(*request))) __builtin_trap();
    }
    Handler handler;
    const std::string answer = answer_automation_request(handler, line);
    if (answer.empty() || answer.find('\n') != std::string::npos) __builtin_trap();
    return 0;
}
