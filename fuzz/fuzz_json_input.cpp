// libFuzzer target: any bytes as JSON from outside (a request body, a configuration or
// store file). What the depth-bounded parser accepts is then copied, compared and dumped,
// the recursive operations the service runs on such documents.
// Built by scripts/fuzz.sh (cmake -DQV_FUZZ=ON with clang).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/JsonInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    nlohmann::json value;
    const qv2::JsonInput result =
        qv2::parseJsonInput(std::string_view(reinterpret_cast<const char*>(data), size), value);
    if (result != qv2::JsonInput::ok) {
        if (!value.is_discarded())
            std::abort();
        return 0;
    }
    const nlohmann::json copy = value;
    if (copy != value)
        std::abort();
    (void)copy.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
