// Stand-in for the wizard's sections until they are built: the greeting with its ESC,
// then an empty document. Weak, so the real runWizard replaces it; delete this file then.
#include "wizard/Wizard.h"

#include <cstdio>

#include "wizard/Terminal.h"

namespace qv2::wizard {

__attribute__((weak)) nlohmann::json runWizard(std::uint32_t linesAbove, const std::string&, const std::string&)
{
    if (!terminalInitialised())
        std::fprintf(stderr, "Terminal needs to be initialized, first!\n");
    std::printf("Please note: Any individual section of the configuration process can be skipped by pressing ESC.\n");
    std::printf("Press ENTER to start...\n");
    readLine();
    clearLines(static_cast<std::int32_t>(linesAbove + 3));
    if (escaped())
        return nullptr;
    return nlohmann::json::object();
}

} // namespace qv2::wizard
