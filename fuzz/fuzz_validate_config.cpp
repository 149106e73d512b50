// Arbitrary bytes as a configuration document through the validator, as a PUT of the
// configuration would hand them over: nesting bounded first, then parsed, then checked.
// The first byte picks an inventory (none yet, or two interfaces); host names never reach
// the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConfigValidator.h"
#include "foundation/JsonInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    nlohmann::json document;
    if (qv2::parseJsonInput(text, document) != qv2::JsonInput::ok)
        return 0;
    static const std::vector<std::string> interfaces = {"eth0", "lo"};
    qv2::ValidationContext context;
    context.interfaceNames = (data[0] & 1) ? &interfaces : nullptr;
    context.hostResolves = [](const std::string& host) { return host == "localhost"; };
    std::vector<std::string> messages;
    const bool valid = qv2::validateConfig(document, messages, context);
    if (valid != messages.empty())
        std::abort();
    for (const std::string& message : messages)
        if (message.empty())
            std::abort();
    return 0;
}
