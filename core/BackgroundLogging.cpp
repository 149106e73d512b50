/*
 * Derives the background service's logging section by copying the configured one, switching the
 * standard streams off and, where they were the sole target, handing their severity to syslog.
 */
#include "core/BackgroundLogging.h"

#include "foundation/Logger.h"

namespace qv2 {

int backgroundSyslogSeverity(const nlohmann::json& section)
{
    const std::vector<LogTargetSetting> settings = logTargetSettings(section);
    if (settings.size() != 1 || settings.front().type != LogTarget::standardStreams)
        return 0;
    return settings.front().maxSeverity;
}

nlohmann::json backgroundLoggingSection(const nlohmann::json& section)
{
    nlohmann::json background = section.is_object() ? section : nlohmann::json::object();
    if (const int severity = backgroundSyslogSeverity(section))
        background["syslog"] = {{"enabled", true}, {"severity", logLevelName(severity)}};
    nlohmann::json& console = background["standardStreams"];
    // A missing key is null here after operator[], and a value such as true would throw on keyed
    // assignment, so both become an empty object.
    if (!console.is_object())
        console = nlohmann::json::object();
    console["enabled"] = false;
    return background;
}

} // namespace qv2
