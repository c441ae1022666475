/*
 * Applies the fault commands a test sends to a timed bus. Each returns nullptr on success or a
 * static reason text when refused. Every command first checks through faultsRefused that the bus
 * has a bitrate, and resolves any node number through faultTarget. Commands that change state then
 * call step(nanos), so the bus reaches the command's time under the old faults before the new one
 * takes effect. Faults on the whole bus live in faults_; faults on one node live in that Node's
 * own fields.
 */
#include "bus/bus.h"

namespace bus {

const char* Bus::faultTarget(std::optional<std::uint32_t> number, Node*& node)
{
    // A null node with a null return means no number was given, which callers read as every node.
    node = nullptr;
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    if (!number) {
        return nullptr;
    }
    // Matches the node's number, not its id; if two nodes share a number, the first in order_ is
    // taken.
    for (const NodeId id : order_) {
        if (at(id).number == *number) {
            node = &at(id);
            return nullptr;
        }
    }
    return kNoSuchNode;
}

const char* Bus::faultsRefused() const
{
    return timed() ? nullptr : kNoBitrate;
}

const char* Bus::setErrorRate(std::uint32_t ppm, std::int64_t nanos,
                              std::optional<std::int64_t> until)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    if (ppm > kAllPpm) {
        return kBadRate;
    }
    step(nanos);
    faults_.setRate(ppm, until);
    return nullptr;
}

const char* Bus::setSeed(std::uint64_t seed)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    faults_.setSeed(seed);
    return nullptr;
}

const char* Bus::shortCircuit(std::int64_t nanos, std::optional<std::int64_t> until)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    step(nanos);
    faults_.startShort(until);
    return nullptr;
}

const char* Bus::disconnect(std::uint32_t number, std::int64_t nanos,
                            std::optional<std::int64_t> until)
{
    Node* node = nullptr;
    if (const char* refused = faultTarget(number, node)) {
        return refused;
    }
    step(nanos);
    // A second disconnect of the same node keeps the first one's start and only replaces its end
    // time.
    if (!node->disconnected) {
        node->disconnected = true;
        updateHearing(*node);
        // Its own wire starts now.
        node->suspendUntil = std::max(node->suspendUntil, nanos);
    }
    node->disconnectUntil = until;
    return nullptr;
}

const char* Bus::busOff(std::optional<std::uint32_t> number, std::int64_t nanos)
{
    Node* node = nullptr;
    if (const char* refused = faultTarget(number, node)) {
        return refused;
    }
    step(nanos);
    for (const NodeId id : order_) {
        Node& each = at(id);
        // A null node means every node; nodes already off are skipped, so goBusOff runs at most
        // once per node.
        if ((node == nullptr || node == &each) && !each.counters.busOff) {
            goBusOff(each, nanos);
        }
    }
    return nullptr;
}

const char* Bus::restart(std::optional<std::uint32_t> number, std::int64_t nanos)
{
    Node* node = nullptr;
    if (const char* refused = faultTarget(number, node)) {
        return refused;
    }
    // A named node that is on the bus is refused; with no number, nodes that are not off are
    // simply passed over.
    if (node != nullptr && !node->counters.busOff) {
        return kNotBusOff;
    }
    step(nanos);
    for (const NodeId id : order_) {
        Node& each = at(id);
        // A restart already scheduled keeps its earlier time.
        if ((node == nullptr || node == &each) && each.counters.busOff && !each.restartAt) {
            each.restartAt = nanos;
        }
    }
    return nullptr;
}

const char* Bus::clearErrorRate(std::int64_t nanos)
{
    return setErrorRate(0, nanos);
}

const char* Bus::clearShort(std::int64_t nanos)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    step(nanos);
    faults_.endShort(nanos);
    return nullptr;
}

const char* Bus::clearDisconnect(std::uint32_t number, std::int64_t nanos)
{
    Node* node = nullptr;
    if (const char* refused = faultTarget(number, node)) {
        return refused;
    }
    step(nanos);
    if (node->disconnected) {
        reconnect(*node);
    }
    return nullptr;
}

const char* Bus::clearAll(std::int64_t nanos)
{
    // clearShort makes the refusal check and the step for the whole command, so clearErrorRate's
    // result can be ignored below.
    if (const char* refused = clearShort(nanos)) {
        return refused;
    }
    clearErrorRate(nanos);
    for (const NodeId id : order_) {
        if (at(id).disconnected) {
            reconnect(at(id));
        }
    }
    return nullptr;
}

} // namespace bus
