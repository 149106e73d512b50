// One appliance: configuration entry, scheduling, query and the record of its outcome.
#include "supervision/Appliance.h"

#include "core/ConfigVocabulary.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "supervision/Interface.h"
#include "supervision/JsonRead.h"

namespace qv2::supervision {

namespace {

constexpr const char* incompleteText = "Incomplete response (missing mandatory PTP information)";
constexpr std::int64_t applianceNanosPerSecond = 1000000000;

SupervisionClock systemSupervisionClock()
{
    return {[] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                // The seconds are widened to 64 bits before the product; with a 32-bit time_t the
                // result would otherwise overflow from 3 seconds on.
                return static_cast<std::int64_t>(now.tv_sec) * applianceNanosPerSecond + now.tv_nsec;
            },
            [] {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                return now;
            }};
}

} // namespace

SupervisionClock& supervisionClock()
{
    // Built on the first call and then shared: every caller gets this one object, with no lock
    // around it.
    static SupervisionClock clock = systemSupervisionClock();
    return clock;
}

void resetSupervisionClock()
{
    supervisionClock() = systemSupervisionClock();
}

Appliance::Appliance(std::uint64_t id, const nlohmann::json& entry) : id(id)
{
    // fromJson() can hand this to Interface::create(), so it runs in the body, when all members
    // have their defaults. The memory is charged last: if reading throws, the destructor does not
    // run and nothing stays charged.
    fromJson(entry);
    chargeMemory(sizeof(Appliance));
}

// Defined here because unique_ptr needs the complete Interface type to delete it, and the header
// only declares that type.
Appliance::~Appliance()
{
    if (interface)
        interface->releaseClient();
    interface.reset();
    unchargeMemory(sizeof(Appliance));
}

void Appliance::fromJson(const nlohmann::json& entry)
{
    std::string text;
    if (readText(entry, "type", text))
        type = applianceTypeFromName(text);
    readText(entry, "address", address);
    std::uint64_t number = 0;
    if (readUnsigned(entry, "interval", number))
        interval = static_cast<std::uint32_t>(number);
    // An interface from an earlier call is released and dropped before the new one is built. An
    // entry without an "interface" object therefore leaves none, and usable() turns false.
    if (interface)
        interface->releaseClient();
    interface.reset();
    const nlohmann::json* object = findMember(entry, "interface");
    // create() receives this with type, address and interval already read, while segmentID still
    // holds its earlier value.
    if (object && object->is_object())
        interface = interface::Interface::create(this, *object);
    std::int64_t segment = 0;
    if (readInteger(entry, "segmentID", segment))
        segmentID = static_cast<std::uint16_t>(segment);
}

bool Appliance::usable() const
{
    return type != ApplianceType::invalid && !address.empty() && interval != 0 && interface && interface->valid();
}

nlohmann::json Appliance::toJson(bool withStatus) const
{
    nlohmann::json object = {{"type", applianceTypeName(type)},
                             {"address", address},
                             {"interval", interval},
                             {"segmentID", segmentID}};
    if (interface)
        object["interface"] = interface->toJson(withStatus);
    // The id is written only with status, so equals() treats appliances with the same settings and
    // different ids as equal.
    if (!withStatus)
        return object;
    // A copy under the status lock; the (possibly large) response is written outside it.
    const Status copy = status();
    object["id"] = id;
    object["queries"] = {{"count",
                          {{"total", copy.countTotal},
                           {"success", copy.countSuccess},
                           {"error", copy.countError},
                           {"consecutiveError", copy.countConsecutiveError}}},
                         {"timestamps",
                          {{"last", static_cast<std::int64_t>(copy.lastQueryTime.tv_sec)},
                           {"success", static_cast<std::int64_t>(copy.lastSuccessTime.tv_sec)},
                           {"error", static_cast<std::int64_t>(copy.lastErrorTime.tv_sec)}}}};
    // The copied shared_ptr keeps this response alive even if the polling thread replaces it
    // meanwhile.
    if (copy.lastResponse)
        object["lastResponse"] = copy.lastResponse->toJson();
    object["lastError"] = copy.lastError;
    return object;
}

bool Appliance::equals(const Appliance* other) const
{
    return other && toJson(false) == other->toJson(false);
}

Appliance::Status Appliance::status() const
{
    std::lock_guard guard(statusMutex);
    return status_;
}

bool Appliance::isDue(std::int64_t nowNs, std::uint64_t* sequenceId)
{
    std::lock_guard guard(statusMutex);
    bool due = true;
    if (status_.queried) {
        // The half second rounds the elapsed time: with an interval of 60 the query is due from
        // 59.5 s on.
        const double elapsed = static_cast<double>(nowNs - status_.lastQueryNs) / 1e9 + 0.5;
        due = elapsed >= static_cast<double>(interval);
    }
    // The number is not reserved: countTotal grows in recordResult(), so a query cut short by
    // abort() leaves its number to be given out again.
    if (due && sequenceId)
        *sequenceId = status_.countTotal + 1;
    return due;
}

bool Appliance::update(std::uint64_t sequenceId)
{
    if (!interface) {
        recordResult(nullptr, sequenceId, "Invalid interface");
        return false;
    }
    // A changed interface list asks again at once (a Nexus learns its ports so); once
    // only, so that an appliance whose list keeps changing cannot hold its thread.
    for (int attempt = 0;; ++attempt) {
        SupervisionResponse response;
        std::string errorText;
        const bool answered = interface->query(sequenceId, errorText);
        // Tested before anything is recorded or delivered, since a query ended by abort() would
        // otherwise count as a failure of the appliance.
        if (stopping)
            return false;
        response.requests = interface->requests;
        if (answered) {
            // The owner must be set before parse(), as parseAristaEosResponse() picks its command
            // table by the owner's type.
            response.owner = this;
            response.address = address;
            response.interval = interval;
            response.interfaceType = interface->type;
            response.segmentID = segmentID;
            response.data = interface->lastResult;
            response.parse();
        }
        if (errorText.empty()) {
            // On the first poll portConfigs is empty, so an answer that names ports is stored and
            // asked for again under the same sequenceId, with nothing recorded. The second answer
            // with the same list goes on to isComplete(); one with another list is stored too, but
            // ends as an error.
            if (!samePortConfigs(response.portConfigs, portConfigs)) {
                portConfigs = response.portConfigs;
                if (attempt == 0)
                    continue;
                errorText = incompleteText;
            } else if (!response.isComplete()) {
                errorText = incompleteText;
            }
        }
        if (errorText.empty()) {
            // Delivered before it is recorded and with no lock held, so whoever sees the success
            // count rise knows that deliver has returned.
            if (host.deliver)
                host.deliver(type, response);
            recordResult(&response, sequenceId, errorText);
            return true;
        }
        recordResult(&response, sequenceId, errorText);
        return false;
    }
}

void Appliance::recordResult(const SupervisionResponse* response, std::uint64_t sequenceId,
                             const std::string& errorText)
{
    // The copy is built and parsed before the lock and only swapped in under it.
    std::shared_ptr<SupervisionResponse> kept;
    if (response) {
        kept = std::make_shared<SupervisionResponse>();
        kept->owner = response->owner;
        kept->address = response->address;
        kept->interval = response->interval;
        kept->interfaceType = response->interfaceType;
        kept->segmentID = response->segmentID;
        kept->requests = response->requests;
        kept->data = response->data;
        // Clocks and port lists are not copied but derived again from data, so the fields above
        // must be filled first.
        kept->parse();
    }
    const timespec now = supervisionClock().realtime();
    // Taken after the answer, so the interval runs from the end of a query, not from its start.
    const std::int64_t nowNs = supervisionClock().monotonicNs();
    std::shared_ptr<const SupervisionResponse> previous;
    {
        std::lock_guard guard(statusMutex);
        ++status_.countTotal;
        if (errorText.empty()) {
            ++status_.countSuccess;
            status_.countConsecutiveError = 0;
            status_.lastSuccessTime = now;
            status_.lastQueryTime = now;
            status_.lastQueryNs = nowNs;
            status_.queried = true;
        } else {
            ++status_.countError;
            // Errors 1 and 2 leave lastQueryNs alone, so isDue() stays true; error 3 stamps it and
            // the appliance rests for one interval. A null response stamps it every time.
            ++status_.countConsecutiveError;
            status_.lastErrorTime = now;
            // Two quick retries, then a full interval.
            if (!response || status_.countConsecutiveError % 3 == 0) {
                status_.lastQueryTime = now;
                status_.lastQueryNs = nowNs;
                status_.queried = true;
            }
            status_.lastError = errorText;
        }
        // Moved out so that a large response is freed after unlocking and status readers do not
        // wait for it.
        previous = std::move(status_.lastResponse);
        status_.lastResponse = std::move(kept);
    }
    previous.reset();
    const unsigned long sequence = static_cast<unsigned long>(sequenceId);
    if (errorText.empty())
        qlog().info("Successfully updated %s appliance %s (Sequence-ID %lu)", applianceTypeName(type),
                    address.c_str(), sequence);
    else
        qlog().warning("%s appliance %s could not be updated (Sequence-ID %lu): %s", applianceTypeName(type),
                       address.c_str(), sequence, errorText.c_str());
}

void Appliance::reset()
{
    // Declared outside the locked block, so the old response is freed after unlocking. A query in
    // flight still records its result afterwards: sent as number 8, it makes countTotal 1, and the
    // next number is 2.
    std::shared_ptr<const SupervisionResponse> previous;
    {
        std::lock_guard guard(statusMutex);
        previous = std::move(status_.lastResponse);
        status_ = Status{};
    }
}

void Appliance::abort()
{
    // The flag goes first. If the interface were aborted before it, query() could return while the
    // flag is still false, and update() would record a false error.
    stopping = true;
    if (interface)
        interface->abort();
}

void Appliance::clearAbort()
{
    // Until this runs, an update() that has an interface ends without a record, even when the
    // answer was good.
    stopping = false;
    if (interface)
        interface->clearAbort();
}

} // namespace qv2::supervision
