// Measurement series of an instance: samples with their deltas, the bound on their
// length, threshold crossings, reported values, capture time offsets from sync/followUp
// pairs and the expected interval between samples.
#include "model/Instance.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Memory.h"
#include "foundation/NetworkOrder.h"
#include "foundation/WallClock.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1000000000;

bool isSeries(std::int32_t metric)
{
    return metric >= 0 && metric < 10;
}

std::uint64_t magnitude(std::int64_t value)
{
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

bool exceeds(std::int64_t value, std::int64_t limit)
{
    return limit < 0 || magnitude(value) > static_cast<std::uint64_t>(limit);
}

// Wide arithmetic for values taken from the wire (48-bit seconds times 10^9 does not fit
// 64 bits), saturated back into the 64-bit range.
std::int64_t saturate(__int128 value)
{
    if (value > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    if (value < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

struct SyncFields {
    bool sync = false;          // a sync; else a followUp
    bool oneStep = false;       // a sync that carries its own origin
    std::uint16_t sequenceId = 0;
    std::int64_t originSeconds = 0;
    std::int64_t originNanoseconds = 0;
    std::int64_t correction = 0; // PTPv2 correctionField, scaled nanoseconds
};

// What the cto needs of a sync or followUp; false for any other message or a body that
// was not captured whole.
constexpr std::int64_t unusableCorrection = std::numeric_limits<std::int64_t>::max();

bool readSyncFields(const Packet& packet, SyncFields& fields)
{
    const std::int32_t kind = packet.messageKind;
    fields.sync = kind == MessageKind::sync || kind == MessageKind::syncReq || kind == MessageKind::syncResp;
    const bool followUp = kind == MessageKind::followUp || kind == MessageKind::syncReqFollowUp ||
                          kind == MessageKind::syncRespFollowUp;
    if ((!fields.sync && !followUp) || !packet.data() || packet.bodyOffset == 0)
        return false;
    const std::uint8_t* body = packet.data() + packet.bodyOffset;
    if (const std::uint8_t* header = packet.ptpV1Header()) {
        if (packet.bodyOffset + 12u > packet.capLen())
            return false;
        // Sync: originTimestamp at 0; Follow_Up: associatedSequenceId at 2, preciseOriginTimestamp at 4.
        const std::uint32_t at = fields.sync ? 0 : 4;
        fields.oneStep = fields.sync && (header[35] & 0x08) == 0;
        fields.sequenceId = fields.sync ? packet.sequenceId() : readU16(body + 2);
        fields.originSeconds = readU32(body + at);
        fields.originNanoseconds = readU32(body + at + 4);
        return true;
    }
    if (const std::uint8_t* header = packet.ptpV2Header()) {
        if (packet.bodyOffset + 10u > packet.capLen())
            return false;
        fields.oneStep = fields.sync && (header[6] & 0x02) == 0;
        fields.sequenceId = packet.sequenceId();
        fields.originSeconds = readU48(body);
        fields.originNanoseconds = readU32(body + 6);
        fields.correction = readI64(header + 8);
        return true;
    }
    return false;
}

// later - earlier is 2 s or more.
bool olderByTwoSeconds(const TimeValue& earlier, const PacketTime& later)
{
    const __int128 age = (static_cast<__int128>(later.seconds) - earlier.seconds) * nanosecondsPerSecond +
                         (later.nanoseconds - earlier.nanoseconds);
    return age >= 2 * nanosecondsPerSecond;
}

} // namespace

nlohmann::json timeValueDisplay(const Sample& sample, bool raw)
{
    nlohmann::json json = {{"time", sample.time}, {"value", sample.value}};
    if (raw)
        return json;
    const std::time_t seconds = static_cast<std::time_t>(sample.time);
    std::tm utc{};
    char text[64] = "";
    if (gmtime_r(&seconds, &utc))
        std::strftime(text, sizeof text, "%FT%T", &utc);
    json["timestamp"] = text;
    json["display"] = intervalText(sample.value);
    return json;
}

void Instance::addSample(std::int32_t metric, std::int32_t code, std::int64_t value, std::int64_t time)
{
    if (!isSeries(metric))
        return;
    std::deque<Sample>& values = series[metric];
    if (metric % 2 == 0 && !values.empty()) {
        // |a - b| of two 64-bit values needs 64 unsigned bits; beyond the signed range it saturates.
        const std::int64_t newest = values.back().value;
        const std::uint64_t delta = value >= newest ? static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(newest)
                                                    : static_cast<std::uint64_t>(newest) - static_cast<std::uint64_t>(value);
        addSample(metric + 1, code,
                  static_cast<std::int64_t>(std::min<std::uint64_t>(delta, std::numeric_limits<std::int64_t>::max())),
                  time);
    }
    values.push_back({time == 0 ? realtimeSeconds() : time, value});
    chargeMemory(sizeof(Sample));
    Quorvane* service = Quorvane::getInstance();
    // The newest sample always stays, whatever the bound says.
    const std::size_t limit = std::max<std::size_t>(service ? service->maxEntries : 300, 1);
    while (values.size() > limit) {
        values.pop_front();
        unchargeMemory(sizeof(Sample));
    }
    if (metric == Metric::measuredOffset)
        measuredOffsetHwTimestamp = code == TimestampMode::hardware;
    else if (metric == Metric::measuredDelay)
        measuredDelayHwTimestamp = code == TimestampMode::hardware;
    else if (metric == Metric::cto)
        ctoHwTimestamp = code == TimestampMode::hardware;
    if (!service)
        return;
    if (dataset && dataset->isCurrent()) {
        const std::vector<stats::Threshold*> configured = service->findThresholds(metric, address);
        // A copy whose threshold was changed or removed since it opened matches nothing the
        // loop below looks at: it is settled here, or its alarm would stay open for good.
        for (auto copy = activeThresholds.begin(); copy != activeThresholds.end();) {
            if (copy->metric != metric || std::any_of(configured.begin(), configured.end(), [&](const stats::Threshold* t) {
                    return t->sameAs(*copy);
                })) {
                ++copy;
                continue;
            }
            // Its text quotes the limit in force. Still over the changed threshold, the
            // alarm closes with a note and the loop below opens it anew under the new one.
            const auto successor = [&](bool sameSeverity) {
                return std::find_if(configured.begin(), configured.end(), [&](const stats::Threshold* t) {
                    return t->instances == copy->instances && (!sameSeverity || t->severity == copy->severity) &&
                           std::none_of(activeThresholds.begin(), activeThresholds.end(),
                                        [&](const stats::Threshold& open) { return open.sameAs(*t); });
                });
            };
            auto changed = successor(true);
            if (changed == configured.end())
                changed = successor(false);
            event::Event* closing = nullptr;
            if (changed == configured.end())
                closing = new event::Event(EventKind::metricNormalized, this, *copy, "threshold removed");
            else if (exceeds(value, (*changed)->threshold))
                closing = new event::Event(EventKind::metricNormalized, this, *copy,
                                           "threshold changed to " + intervalText((*changed)->threshold) + ", " +
                                               severityName((*changed)->severity));
            else
                closing = new event::Event(EventKind::metricNormalized, this, **changed);
            service->addEvent(closing, true);
            copy = activeThresholds.erase(copy);
        }
        for (stats::Threshold* threshold : configured) {
            const auto active = std::find_if(activeThresholds.begin(), activeThresholds.end(),
                                             [&](const stats::Threshold& t) { return t.sameAs(*threshold); });
            const bool exceeded = exceeds(value, threshold->threshold);
            if (exceeded && active == activeThresholds.end()) {
                service->addEvent(new event::Event(EventKind::metricThresholdExceeded, this, *threshold), true);
                activeThresholds.push_back(*threshold);
            } else if (!exceeded && active != activeThresholds.end()) {
                service->addEvent(new event::Event(EventKind::metricNormalized, this, *threshold), true);
                activeThresholds.erase(active);
            }
        }
    }
    service->onStatisticValue(this, metric, code, values.back());
}

void Instance::addScaledSample(std::int32_t metric, std::int32_t code, TimeInterval interval, std::int64_t time)
{
    // Ports report 0 while they have no value.
    if (interval != 0)
        addSample(metric, code, timeIntervalToNanoseconds(interval), time);
}

void Instance::applyCurrentDataSet(std::uint16_t steps, TimeInterval offsetFromMaster, TimeInterval meanPathDelay,
                                   const Packet* packet)
{
    stepsRemoved = steps;
    const std::int64_t time =
        packet && (packet->flags & PacketFlag::fromFile) != 0 ? packet->processingTimestamp().seconds : 0;
    addScaledSample(Metric::reportedOffset, 0, offsetFromMaster, time);
    addScaledSample(Metric::reportedDelay, 0, meanPathDelay, time);
}

void Instance::applyClockCurrentDataSet(std::uint16_t steps, TimeInterval offsetFromMaster,
                                        TimeInterval meanPathDelay, const Packet* packet)
{
    // A clock has one CURRENT_DATA_SET, whichever port answers for it: a boundary clock's
    // master port would otherwise carry (and alarm on) the offset of its slave port.
    stepsRemoved = steps;
    if (Instance* port = measuringPort())
        port->applyCurrentDataSet(steps, offsetFromMaster, meanPathDelay, packet);
}

Instance* Instance::measuringPort()
{
    const auto measures = [](const Instance* port) {
        return inState(port->portState, {PortState::uncalibrated, PortState::slave});
    };
    if (measures(this))
        return this;
    if (!device)
        return nullptr;
    // A clock in several domains runs one data set per domain.
    const auto sameDomain = [this](const Instance* port) {
        return !scope || !port->scope ||
               ((scope->version == PtpVersion::v1) == (port->scope->version == PtpVersion::v1) &&
                scope->domain == port->scope->domain);
    };
    for (Instance* port : device->instances)
        if (port != this && measures(port) && sameDomain(port))
            return port;
    // Not evaluated yet: the only port of a clock that is no boundary clock is the one.
    if (portState == PortState::notEvaluated && device->instances.size() == 1 &&
        device->type != DeviceType::boundaryClock)
        return this;
    return nullptr;
}

void Instance::processSyncForCto(const Packet& packet)
{
    SyncFields fields;
    if (!readSyncFields(packet, fields))
        return;
    // Halves that stay alone for 2 s go. The age counts in packet processing time, which
    // follows the file during an import, so an import without followUps cannot pile up
    // records.
    std::erase_if(syncRecords, [&](const SyncRecord& record) {
        return !(record.syncSeen && record.originSeen) && olderByTwoSeconds(record.arrival, packet.processingTimestamp());
    });
    auto record = std::find_if(syncRecords.begin(), syncRecords.end(), [&](const SyncRecord& r) {
        if (r.sequenceId != fields.sequenceId)
            return false;
        if (!fields.sync)
            return !r.originSeen;
        return !r.syncSeen && !(fields.oneStep && r.originSeen);
    });
    if (record == syncRecords.end()) {
        SyncRecord fresh;
        fresh.arrival = {packet.processingTimestamp().seconds, packet.processingTimestamp().nanoseconds};
        fresh.sequenceId = fields.sequenceId;
        syncRecords.push_back(fresh);
        record = syncRecords.end() - 1;
    }
    const bool v2 = packet.ptpV2Header() != nullptr;
    if (fields.sync) {
        record->captureTime = {packet.captureTimestamp().seconds, packet.captureTimestamp().nanoseconds};
        record->nanosecondPrecision = (packet.flags & PacketFlag::nanosecondPrecision) != 0;
        record->hardwareTimestamp = (packet.flags & PacketFlag::hardwareTimestamp) != 0;
        record->syncSeen = true;
    }
    if (!fields.sync || fields.oneStep) {
        record->originSeconds = fields.originSeconds;
        record->originNanoseconds = fields.originNanoseconds;
        record->originSeen = true;
    }
    // 0x7FFF... says the correction is too large to be given (IEEE 1588-2019 13.3.2.9); it,
    // and a sum beyond 64 bits, leaves the record without a usable correction.
    if (v2 && record->correction != unusableCorrection) {
        const __int128 sum = static_cast<__int128>(record->correction) + fields.correction;
        const bool usable = fields.correction != unusableCorrection && sum == saturate(sum) && sum != unusableCorrection;
        record->correction = usable ? static_cast<std::int64_t>(sum) : unusableCorrection;
    }
    if (!record->syncSeen || !record->originSeen)
        return;
    // Out-of-range stamps or corrections give no sample at all: a saturated value would
    // be stored as if measured.
    if (record->correction == unusableCorrection || record->originNanoseconds >= nanosecondsPerSecond
        || record->captureTime.nanoseconds < 0 || record->captureTime.nanoseconds >= nanosecondsPerSecond) {
        syncRecords.erase(record);
        return;
    }
    __int128 origin = static_cast<__int128>(record->originSeconds) * nanosecondsPerSecond + record->originNanoseconds;
    // Software time stamps are UTC, PTP time is TAI.
    if (!record->hardwareTimestamp && utcOffset != 0xFFFF)
        origin -= static_cast<__int128>(utcOffset) * nanosecondsPerSecond;
    const __int128 capture =
        static_cast<__int128>(record->captureTime.seconds) * nanosecondsPerSecond + record->captureTime.nanoseconds;
    const __int128 offset = capture - origin - timeIntervalToNanoseconds(record->correction);
    if (offset != saturate(offset)) {
        syncRecords.erase(record);
        return;
    }
    const std::int64_t value = static_cast<std::int64_t>(offset);
    const bool hardware = record->hardwareTimestamp;
    const bool nanosecondPrecision = record->nanosecondPrecision;
    const std::int64_t time = (packet.flags & PacketFlag::fromFile) != 0 ? record->arrival.seconds : 0;
    syncRecords.erase(record);
    addCtoSample(hardware ? TimestampMode::hardware : TimestampMode::system, time, value);
    ctoNsPrecision = nanosecondPrecision;
}

void Instance::addCtoSample(std::int32_t code, std::int64_t time, std::int64_t value)
{
    if (!scope)
        return;
    // Only a time source of its scope has a capture time offset.
    bool source = true;
    if (scope->version == PtpVersion::v1)
        source = !packetsByKind[MessageKind::sync].empty();
    else if (scope->version == PtpVersion::v2 || scope->version == PtpVersion::v2_1)
        source = !packetsByKind[MessageKind::announce].empty();
    if (source)
        addSample(Metric::cto, code, value, time);
}

void Instance::resetSeries(std::int32_t metric, const char* why)
{
    if (!isSeries(metric))
        return;
    closeThresholds(metric, why);
    dropSeries(metric);
}

void Instance::closeThresholds(std::int32_t metric, const char* why)
{
    Quorvane* service = Quorvane::getInstance();
    const bool raise = service && dataset && dataset->isCurrent();
    for (auto copy = activeThresholds.begin(); copy != activeThresholds.end();) {
        if (metric != -1 && copy->metric != metric) {
            ++copy;
            continue;
        }
        if (raise)
            service->addEvent(new event::Event(EventKind::metricNormalized, this, *copy, why), true);
        copy = activeThresholds.erase(copy);
    }
}

std::int64_t Instance::seriesInterval(std::int32_t metric) const
{
    if (!isSeries(metric) || series[metric].empty())
        return 0;
    const std::deque<Sample>& values = series[metric];
    if (values.size() == 1)
        return metric < 4 ? 900 : metric < 8 ? 3600 : 128;
    // Mean of the last (up to) five gaps; a gap of 0 counts as one second.
    const std::size_t gaps = std::min<std::size_t>(values.size() - 1, 5);
    double sum = 0;
    for (std::size_t i = values.size() - gaps; i < values.size(); ++i) {
        const double gap = static_cast<double>(values[i].time) - static_cast<double>(values[i - 1].time);
        sum += gap == 0 ? 1 : gap;
    }
    const double mean = std::round(sum / static_cast<double>(gaps));
    if (mean < 1)
        return 1;
    // 5.5 times the interval must still fit the watchdog's 64-bit arithmetic.
    constexpr std::int64_t ceiling = std::int64_t{1} << 60;
    return mean >= static_cast<double>(ceiling) ? ceiling : static_cast<std::int64_t>(mean);
}

} // namespace qv2::model
