/*
 * Keeps the simulated driver's state behind one mutex: channels built from the channel catalogue,
 * ports with a ring-buffer receive queue and two acceptance filters, and the test scripting. Each
 * driver operation locks, logs its call, asks the script for a status, then checks its arguments
 * and acts, and Scripting::done records the result. Without a network link, transmit copies frames
 * straight into the other active ports' queues. With one, chosen from MORVANTIS_BUS when the
 * driver is first opened, activate joins one node per channel and transmit sends through it, while
 * the network thread hands events back through received and lostFrames, which find the port by its
 * tag.
 */
#include "sim/sim_bus.h"

#include "src/driver/channel_catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace sim {
namespace {

// Read only by openDriver, on the open that finds no other user.
constexpr const char* kBusVariable = "MORVANTIS_BUS";

using morvantis::kEventReceived;
using morvantis::kEventTransmit;
using morvantis::kFlagError;
using morvantis::kFlagOverrun;
using morvantis::kFlagRemote;

// Highest bitrate setBitrate accepts; zero and negative values are refused as well.
constexpr std::int32_t kMaxBitrate = 1000000;

// An argument as the call log holds it.
std::uint32_t Arg(std::int32_t value)
{
    return static_cast<std::uint32_t>(value);
}

// A frame passes when it agrees with code on every bit set in mask. Example: code 0x100, mask
// 0x700 passes 0x123 (0x123 ^ 0x100 = 0x023, & 0x700 = 0) and refuses 0x223 (0x323 & 0x700 =
// 0x300). A mask of zero passes every identifier.
bool Passes(const AcceptanceFilter& filter, std::uint32_t id)
{
    return ((id ^ filter.code) & filter.mask) == 0;
}

} // namespace

SimBus& TheBus()
{
    // Built on first use; C++ makes this initialisation happen once even when several threads get
    // here together.
    static SimBus instance;
    return instance;
}

SimBus::SimBus()
{
    // The start state is the one reset gives; no link exists yet, so the returned one is empty and
    // dropped.
    [[maybe_unused]] const auto none = resetLocked();
}

// At the end of the process, with the driver left open (an application
// may end without closing it, and a failed bring-up leaves it open).
// Natively the network thread still runs and is ended. On Windows the
// process's other threads are gone by the time a DLL's statics are
// destroyed, and joining one that was cut off may never return: the link is
// left to the system, which reclaims the process.
SimBus::~SimBus()
{
    std::unique_ptr<NetworkLink> network;
    {
        const Lock lock(mutex_);
        // Moved out under the lock so that the link, whose ending waits for its callbacks, is
        // destroyed after the lock is released; received and lostFrames take this same lock.
        network = std::move(network_);
    }
#if defined(_WIN32)
    [[maybe_unused]] NetworkLink* const leftToTheSystem = network.release();
#endif
}

void SimBus::reset()
{
    // Declared before the lock so that it is destroyed after the lock is released, for the same
    // reason as in the destructor.
    std::unique_ptr<NetworkLink> network;
    const Lock lock(mutex_);
    network = resetLocked();
}

// Needs the lock held, or no other thread able to see the bus. It rebuilds the channels from the
// catalogue, which drops setChannelMask changes, closes every slot, clears the scripts and the
// log, and zeroes the open count. The link is returned rather than destroyed so that the caller
// ends it outside the lock.
std::unique_ptr<NetworkLink> SimBus::resetLocked()
{
    // One channel per catalogue entry, in catalogue order.
    channelCount_ = 0;
    for (const morvantis::ChannelEntry& entry : morvantis::kChannelCatalogue) {
        // Masks are one bit per catalogue position: the third entry gets 0x4.
        channels_[channelCount_] = Channel{entry.hardwareType,
                                           entry.hardwareIndex,
                                           entry.hardwareChannel,
                                           1u << channelCount_,
                                           0,
                                           -1,
                                           morvantis::kOutputNormal};
        ++channelCount_;
    }
    for (Port& p : ports_) {
        p = Port{};
    }
    script_.reset();
    driverOpen_ = 0;
    return std::move(network_);
}

std::int32_t SimBus::driverOpenCount() const
{
    const Lock lock(mutex_);
    return driverOpen_;
}

// Common checks of the channel operations, in this order: a scripted status wins, the handle must
// name an open port, the mask must be non-zero, and every bit of it must be among the port's
// channels named by `allowed` (init for bitrate and output, access for the others). p is set
// before any check can fail, and it is null for a closed port.
NcdStatus SimBus::checkChannels(SimOp op, std::int32_t handle, std::uint32_t mask,
                                std::uint32_t Port::*allowed, Port*& p)
{
    const NcdStatus status = script_.scripted(op);
    p = port(handle);
    if (status != NCD_SUCCESS) {
        return status;
    }
    if (p == nullptr) {
        return NCD_INVALID_PORT;
    }
    if (mask == 0) {
        return NCD_WRONG_PARAMETER;
    }
    // Example: a port with access 0x3 asking for mask 0x5 leaves 0x4 outside and gets
    // NCD_INVALID_ACCESS.
    return (mask & ~(p->*allowed)) != 0 ? NCD_INVALID_ACCESS : NCD_SUCCESS;
}

SimBus::Port* SimBus::port(std::int32_t handle)
{
    // Handles are indexes into ports_; an index out of range or a closed slot gives null.
    if (handle < 0 || handle >= kMaxPorts || !ports_[static_cast<std::size_t>(handle)].open) {
        return nullptr;
    }
    return &ports_[static_cast<std::size_t>(handle)];
}

const SimBus::Port* SimBus::port(std::int32_t handle) const
{
    // The const overload reuses the other one, which changes nothing.
    return const_cast<SimBus*>(this)->port(handle);
}

// The first channel whose mask shares a bit with `bit`; null for 0 or for a bit no channel holds,
// which joinNodes relies on to skip channels outside its mask.
const SimBus::Channel* SimBus::channelOf(std::uint32_t bit) const
{
    for (int i = 0; i < channelCount_; ++i) {
        if ((channels_[static_cast<std::size_t>(i)].mask & bit) != 0) {
            return &channels_[static_cast<std::size_t>(i)];
        }
    }
    return nullptr;
}

std::uint32_t SimBus::allChannels() const
{
    std::uint32_t mask = 0;
    for (int i = 0; i < channelCount_; ++i) {
        mask |= channels_[static_cast<std::size_t>(i)].mask;
    }
    return mask;
}

// Counts users: each success adds one. Only an open that finds no user left reads MORVANTIS_BUS,
// and a scripted failure changes neither the count nor the bus.
NcdStatus SimBus::openDriver()
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_OPEN_DRIVER);
    NcdStatus status = script_.scripted(SIM_OPEN_DRIVER);
    if (status == NCD_SUCCESS && driverOpen_ == 0) {
        // The bus to use is chosen when the driver is opened; a bus that
        // cannot be named is never replaced by the in-process one.
        if (const char* value = std::getenv(kBusVariable)) {
            std::string error;
            if (const std::optional<BusAddress> address = ParseBusAddress(value, error)) {
                // The bus passes itself as the owner, so what the network thread receives comes
                // back through received and lostFrames. With the variable unset, network_ stays
                // empty and the in-process copying in transmit is used.
                network_ = std::make_unique<NetworkLink>(*address, *this);
            } else {
                std::fprintf(stderr, "VCAND32.DLL: %s=\"%s\": %s\n", kBusVariable, value,
                             error.c_str());
                // A malformed address fails the open, and the open is not counted.
                status = NCD_CANNOT_OPEN_DRIVER;
            }
        }
    }
    if (status == NCD_SUCCESS) {
        ++driverOpen_;
    }
    return Scripting::done(entry, status);
}

NcdStatus SimBus::closeDriver()
{
    std::unique_ptr<NetworkLink> network; // ended after the lock is given up
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_CLOSE_DRIVER);
    const NcdStatus status = script_.scripted(SIM_CLOSE_DRIVER);
    // Only the close that takes the count from 1 to 0 releases the ports and the link; a close
    // with no user left answers success and does nothing.
    if (status == NCD_SUCCESS && driverOpen_ > 0 && --driverOpen_ == 0) {
        // The last user is gone: the driver closes what is left open.
        for (std::int32_t handle = 0; handle < kMaxPorts; ++handle) {
            releasePort(handle);
        }
        network = std::move(network_);
    }
    return Scripting::done(entry, status);
}

// Not scripted. It answers 0 when no channel has the triple, and the log holds the mask as the
// call's result.
std::uint32_t SimBus::getChannelMask(std::int32_t type, std::int32_t index, std::int32_t channel)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_GET_CHANNEL_MASK, {Arg(type), Arg(index), Arg(channel)});
    std::uint32_t mask = 0;
    for (int i = 0; i < channelCount_; ++i) {
        const Channel& c = channels_[static_cast<std::size_t>(i)];
        if (c.type == type && c.index == index && c.channel == channel) {
            mask = c.mask;
            break;
        }
    }
    if (entry != nullptr) {
        entry->result = mask;
    }
    return mask;
}

// Needs the lock and a slot free to overwrite. Init is granted only on channels present in both
// init and access and not yet owned. Example: init 0x3 with access 0x1, channel 0x1 free, gives
// init 0x1. The queue size is taken as given, so callers bound it.
std::uint32_t SimBus::createPort(std::int32_t handle, std::uint32_t access, std::uint32_t init,
                                 std::int32_t queueSize)
{
    Port& p = ports_[static_cast<std::size_t>(handle)];
    p = Port{};
    p.open = true;
    p.access = access;
    p.queue.resize(static_cast<std::size_t>(queueSize));
    // Init access on each wanted channel that no other port holds it on.
    for (int i = 0; i < channelCount_; ++i) {
        Channel& c = channels_[static_cast<std::size_t>(i)];
        if ((c.mask & init & access) != 0 && c.initOwner < 0) {
            c.initOwner = handle;
            p.init |= c.mask;
        }
    }
    return p.init;
}

// A scripted OPEN_PORT answer skips every check: its status, handle and permission are handed back
// as they are.
NcdStatus SimBus::openPort(std::int32_t* handle, const char* name, std::uint32_t access,
                           std::uint32_t init, std::uint32_t* permission, std::int32_t queueSize)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_OPEN_PORT, {0, access, init, 0, Arg(queueSize)});
    NcdStatus status = script_.scripted(SIM_OPEN_PORT);
    std::int32_t given = -1;
    std::uint32_t granted = 0;
    if (const std::optional<Scripting::OpenPortAnswer>& answer = script_.openPortAnswer()) {
        status = answer->status;
        given = answer->handle;
        granted = answer->permission;
        if (given >= 0 && given < kMaxPorts) {
            releasePort(given);
            // Clamped to 1 to kMaxQueue because this path skips the parameter checks below.
            createPort(given, access, granted, std::clamp(queueSize, 1, kMaxQueue));
            // Overwrites what createPort found free, so the port holds exactly the scripted
            // channels, even ones another port owns or access lacks.
            ports_[static_cast<std::size_t>(given)].init = granted;
        }
    } else if (status == NCD_SUCCESS &&
               (handle == nullptr || permission == nullptr || name == nullptr || queueSize <= 0 ||
                queueSize > kMaxQueue || access == 0)) {
        status = NCD_WRONG_PARAMETER;
    } else if (status == NCD_SUCCESS && (access & ~allChannels()) != 0) {
        status = NCD_INVALID_CHAN_INDEX;
    } else if (status == NCD_SUCCESS) {
        // Takes the lowest free slot; with all kMaxPorts open the answer stays
        // NCD_PORT_NOT_OPENED. Init asked on a channel another port holds is not an error:
        // permission just lacks that channel.
        status = NCD_PORT_NOT_OPENED;
        for (std::int32_t h = 0; h < kMaxPorts; ++h) {
            if (!ports_[static_cast<std::size_t>(h)].open) {
                granted = createPort(h, access, init, queueSize);
                status = NCD_SUCCESS;
                given = h;
                break;
            }
        }
    }
    // Written on failure too, as -1 and 0 unless a script gives other values.
    if (handle != nullptr) {
        *handle = given;
    }
    if (permission != nullptr) {
        *permission = granted;
    }
    if (entry != nullptr) {
        // Arguments 0 and 3 were logged as 0 above and are filled in here with what the call gave.
        entry->arg[0] = Arg(given);
        entry->arg[3] = granted;
        // The name is a string; a caller need not pass a whole 36-byte array.
        for (std::size_t i = 0; name != nullptr && name[i] != '\0' && i + 1 < sizeof entry->name;
             ++i) {
            entry->name[i] = name[i];
        }
    }
    return Scripting::done(entry, status);
}

NcdStatus SimBus::closePort(std::int32_t handle)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_CLOSE_PORT, {Arg(handle)});
    NcdStatus status = script_.scripted(SIM_CLOSE_PORT);
    // Refused here because releasePort indexes ports_ without checking the handle.
    if (status == NCD_SUCCESS && port(handle) == nullptr) {
        status = NCD_INVALID_PORT;
    }
    if (status == NCD_SUCCESS) {
        releasePort(handle);
    }
    return Scripting::done(entry, status);
}

// Needs the lock and 0 <= handle < kMaxPorts. Each node the port joined is left (leave returns at
// once, so the lock may stay held), init ownership goes back to the channels, and the slot is
// reset, so a late delivery under the port's tag finds no open port.
void SimBus::releasePort(std::int32_t handle)
{
    Port& p = ports_[static_cast<std::size_t>(handle)];
    for (const int node : p.nodes) {
        if (node >= 0 && network_) {
            network_->leave(node);
        }
    }
    for (int i = 0; i < channelCount_; ++i) {
        Channel& c = channels_[static_cast<std::size_t>(i)];
        if (c.initOwner == handle) {
            c.initOwner = -1;
        }
    }
    ports_[static_cast<std::size_t>(handle)] = Port{};
}

NcdStatus SimBus::setBitrate(std::int32_t handle, std::uint32_t mask, std::int32_t bitrate)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_SET_BITRATE, {Arg(handle), mask, Arg(bitrate)});
    Port* p = nullptr;
    NcdStatus status = checkChannels(SIM_SET_BITRATE, handle, mask, &Port::init, p);
    // Needs init on every channel in the mask, and sets every channel sharing a bit with it. A new
    // bitrate reaches the server only when a node joins, because joinNodes reads it then.
    if (status == NCD_SUCCESS && (bitrate <= 0 || bitrate > kMaxBitrate)) {
        status = NCD_WRONG_PARAMETER;
    }
    if (status == NCD_SUCCESS) {
        for (int i = 0; i < channelCount_; ++i) {
            Channel& c = channels_[static_cast<std::size_t>(i)];
            if ((c.mask & mask) != 0) {
                c.bitrate = bitrate;
            }
        }
    }
    return Scripting::done(entry, status);
}

NcdStatus SimBus::setOutput(std::int32_t handle, std::uint32_t mask, std::int32_t mode)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_SET_OUTPUT, {Arg(handle), mask, Arg(mode)});
    Port* p = nullptr;
    NcdStatus status = checkChannels(SIM_SET_OUTPUT, handle, mask, &Port::init, p);
    if (status == NCD_SUCCESS && (mode < 0 || mode > 1)) { // silent or normal
        status = NCD_WRONG_PARAMETER;
    }
    // Also read only at join, where output 0 (silent) is declared as listen-only.
    if (status == NCD_SUCCESS) {
        for (int i = 0; i < channelCount_; ++i) {
            Channel& c = channels_[static_cast<std::size_t>(i)];
            if ((c.mask & mask) != 0) {
                c.output = mode;
            }
        }
    }
    return Scripting::done(entry, status);
}

NcdStatus SimBus::setAcceptance(std::int32_t handle, std::uint32_t mask,
                                const AcceptanceFilter* filter)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_SET_ACCEPTANCE, {Arg(handle), mask, filter ? filter->code : 0,
                                                      filter ? filter->mask : 0});
    Port* p = nullptr;
    // Needs only access. The filter belongs to the port, not to the channels in the mask; the
    // extended bit of its mask picks which of the two filters it replaces.
    NcdStatus status = checkChannels(SIM_SET_ACCEPTANCE, handle, mask, &Port::access, p);
    if (status == NCD_SUCCESS &&
        (filter == nullptr || ((filter->code ^ filter->mask) & NCD_EXTENDED_ID) != 0)) {
        status = NCD_WRONG_PARAMETER; // code and mask disagree on the kind
    }
    if (status == NCD_SUCCESS) {
        ((filter->mask & NCD_EXTENDED_ID) != 0 ? p->extended : p->standard) = *filter;
    }
    return Scripting::done(entry, status);
}

NcdStatus SimBus::setMode(std::int32_t handle, std::uint32_t mask, std::int32_t tx,
                          std::int32_t txrq)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_SET_MODE, {Arg(handle), mask, Arg(tx), Arg(txrq)});
    Port* p = nullptr;
    // Checked and logged only; tx and txrq change nothing here.
    return Scripting::done(entry, checkChannels(SIM_SET_MODE, handle, mask, &Port::access, p));
}

NcdStatus SimBus::activate(std::int32_t handle, std::uint32_t mask)
{
    // A unique_lock because joinNodes releases it while joining.
    std::unique_lock lock(mutex_);
    SimCall* entry = script_.log(SIM_ACTIVATE, {Arg(handle), mask});
    Port* p = nullptr;
    NcdStatus status = checkChannels(SIM_ACTIVATE, handle, mask, &Port::access, p);
    if (status == NCD_SUCCESS && network_) {
        // Only channels not yet active are joined, so a second activation of a channel joins no
        // second node.
        status = joinNodes(lock, handle, mask & ~p->active);
    }
    // Success from joinNodes means the port with this tag was still open after the lock came back,
    // so p still points at it. On failure, active stays as it was.
    if (status == NCD_SUCCESS) {
        p->active |= mask;
    }
    return Scripting::done(entry, status);
}

// Called from activate with the lock held. It releases the lock while joining, so that other
// driver calls are not held up for the seconds a join may take.
NcdStatus SimBus::joinNodes(std::unique_lock<std::mutex>& lock, std::int32_t handle,
                            std::uint32_t mask)
{
    Port& joining = ports_[static_cast<std::size_t>(handle)];
    // Given once per opening of the slot and kept across activations, so every node of the port
    // delivers under one tag; releasePort's reset drops it.
    if (joining.tag == 0) {
        joining.tag = NetworkLink::newTag();
    }
    const std::uint64_t tag = joining.tag;
    // Copied under the lock, indexed by bit position. Bits outside the mask keep the defaults
    // because channelOf(0) is null.
    std::array<NodeSettings, kMaxChannels> settings{};
    for (std::size_t bit = 0; bit < settings.size(); ++bit) {
        if (const Channel* c = channelOf(mask & (1u << bit))) {
            settings[bit] = {static_cast<std::uint32_t>(c->bitrate), c->output == 0};
        }
    }
    std::array<int, kMaxChannels> joined = kNoNodes;
    bool all = true;
    NetworkLink& network = *network_; // kept until the driver is closed
    lock.unlock();
    // Stops at the first failed join; any node joined before it is left again below.
    for (int bit = 0; bit < kMaxChannels && all; ++bit) {
        if ((mask & (1u << bit)) != 0) {
            joined[static_cast<std::size_t>(bit)] =
                network.join(tag, settings[static_cast<std::size_t>(bit)]);
            all = joined[static_cast<std::size_t>(bit)] >= 0;
        }
    }
    lock.lock();
    // Looked up again by tag: while unlocked the port may have closed, and a port reopened in its
    // slot would not carry this tag.
    Port* p = taggedPort(tag);
    for (std::size_t bit = 0; bit < joined.size(); ++bit) {
        if (joined[bit] < 0) {
            continue;
        }
        if (all && p != nullptr) {
            p->nodes[bit] = joined[bit];
        } else {
            // On any failure, or with the port gone, every node that did join is left, so a port
            // never keeps part of a mask.
            network.leave(joined[bit]);
        }
    }
    // Example: mask 0x5, where the join for 0x1 succeeds and the one for 0x4 gives -1: the node
    // for bit 0 is left and activate answers NCD_PORT_IS_OFFLINE.
    return all && p != nullptr ? NCD_SUCCESS : NCD_PORT_IS_OFFLINE;
}

SimBus::Port* SimBus::taggedPort(std::uint64_t tag)
{
    const auto p = std::find_if(ports_.begin(), ports_.end(),
                                [tag](const Port& candidate) { return candidate.tag == tag; });
    // When the slot holding the tag is closed, the answer is null.
    return p != ports_.end() && p->open ? &*p : nullptr;
}

void SimBus::received(std::uint64_t tag, const DriverEvent& event)
{
    // Runs on the network thread and takes the same lock as the driver calls.
    const Lock lock(mutex_);
    Port* p = taggedPort(tag);
    if (p == nullptr) {
        return; // the port has left the bus meanwhile
    }
    // What the controller reports of the bus is no frame: no filter holds
    // it back.
    const bool extended = (event.id & NCD_EXTENDED_ID) != 0;
    // Only a received frame that is not an error frame meets a filter; the extended bit of its
    // identifier picks which one.
    if (event.tag != kEventReceived || (event.flags & kFlagError) != 0 ||
        Passes(extended ? p->extended : p->standard, event.id)) {
        enqueue(*p, event);
    }
}

void SimBus::lostFrames(std::uint64_t tag)
{
    const Lock lock(mutex_);
    if (Port* p = taggedPort(tag)) {
        // The next event read from the port carries the overrun flag, the same mark a full queue
        // leaves.
        p->overrun = true;
    }
}

void SimBus::enqueue(Port& p, const DriverEvent& event)
{
    // A ring of queue.size() slots starting at head. When it is full the new event is dropped, the
    // older ones are kept, and overrun is set.
    if (p.count == p.queue.size()) {
        p.overrun = true;
        return;
    }
    // Example: size 4, head 3, count 2: the event goes to slot (3 + 2) % 4 = 1.
    p.queue[(p.head + p.count) % p.queue.size()] = event;
    ++p.count;
}

NcdStatus SimBus::receive(std::int32_t handle, DriverEvent** event)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_RECEIVE, {Arg(handle)});
    // A scripted failure answers before any other check.
    if (const NcdStatus scripted = script_.scripted(SIM_RECEIVE); scripted != NCD_SUCCESS) {
        return Scripting::done(entry, scripted);
    }
    NcdStatus status = NCD_SUCCESS;
    Port* p = port(handle);
    // With receiveNothing on, the call answers success and hands back null, whatever the handle.
    if (script_.receiveNothing()) {
        if (event != nullptr) {
            *event = nullptr;
        }
    } else if (p == nullptr) {
        status = NCD_INVALID_PORT;
    } else if (event == nullptr) {
        status = NCD_WRONG_PARAMETER;
    } else if (p->count == 0) {
        status = NCD_QUEUE_IS_EMPTY;
    } else {
        // The caller gets a pointer to the port's single delivered slot, which the next successful
        // receive on the port overwrites.
        p->delivered = p->queue[p->head];
        p->head = (p->head + 1) % p->queue.size();
        --p->count;
        // The overrun flag goes on the first event read after a loss, not on the lost one, and
        // reading clears it.
        if (p->overrun) {
            p->delivered.flags |= kFlagOverrun;
            p->overrun = false;
        }
        *event = &p->delivered;
        if (entry != nullptr) {
            std::memcpy(entry->event, &p->delivered, sizeof entry->event);
        }
    }
    return Scripting::done(entry, status);
}

NcdStatus SimBus::transmit(std::int32_t handle, std::uint32_t mask, const DriverEvent* event)
{
    const Lock lock(mutex_);
    SimCall* entry = script_.log(SIM_TRANSMIT, {Arg(handle), mask});
    if (entry != nullptr && event != nullptr) {
        std::memcpy(entry->event, event, sizeof entry->event);
    }
    Port* sender = nullptr;
    NcdStatus status = checkChannels(SIM_TRANSMIT, handle, mask, &Port::access, sender);
    // Only transmit-tagged events with a length of 8 or less are accepted, and every channel in
    // the mask must be active on the sending port.
    if (status == NCD_SUCCESS &&
        (event == nullptr || event->tag != kEventTransmit || event->length > 8)) {
        status = NCD_WRONG_PARAMETER;
    }
    if (status == NCD_SUCCESS && (mask & ~sender->active) != 0) {
        status = NCD_PORT_IS_OFFLINE;
    }
    // Each channel's node sends in bit order. The loop stops at the first refusal, and channels
    // before it have already queued the frame.
    if (status == NCD_SUCCESS && network_) {
        for (std::size_t bit = 0; bit < sender->nodes.size() && status == NCD_SUCCESS; ++bit) {
            if ((mask & (1u << bit)) != 0) {
                status = network_->send(sender->nodes[bit], *event);
            }
        }
    } else if (status == NCD_SUCCESS) {
        DriverEvent frame{};
        frame.tag = kEventReceived;
        frame.id = event->id;
        frame.flags = event->flags & kFlagRemote;
        frame.length = event->length;
        std::memcpy(frame.data, event->data, sizeof frame.data);
        const bool extended = (frame.id & NCD_EXTENDED_ID) != 0;
        for (Port& receiver : ports_) {
            if (&receiver == sender || !receiver.open || receiver.active == 0) {
                continue;
            }
            if (Passes(extended ? receiver.extended : receiver.standard, frame.id)) {
                enqueue(receiver, frame);
            }
        }
    }
    return Scripting::done(entry, status);
}

// Test control, not logged or scripted. It changes the mask of the channel with this triple, or
// adds a channel while fewer than kMaxChannels exist; an add beyond that does nothing. reset
// undoes both.
void SimBus::setChannelMask(std::int32_t type, std::int32_t index, std::int32_t channel,
                            std::uint32_t mask)
{
    const Lock lock(mutex_);
    for (int i = 0; i < channelCount_; ++i) {
        Channel& c = channels_[static_cast<std::size_t>(i)];
        if (c.type == type && c.index == index && c.channel == channel) {
            c.mask = mask;
            return;
        }
    }
    if (channelCount_ < kMaxChannels) {
        channels_[static_cast<std::size_t>(channelCount_++)] =
            Channel{type, index, channel, mask, 0, -1, morvantis::kOutputNormal};
    }
}

// Queues the event as it is, with no filter and no check of tag, channels or active state. A full
// queue sets overrun and the call still answers success.
NcdStatus SimBus::inject(std::int32_t handle, const DriverEvent& event)
{
    const Lock lock(mutex_);
    Port* p = port(handle);
    if (p == nullptr) {
        return NCD_INVALID_PORT;
    }
    enqueue(*p, event);
    return NCD_SUCCESS;
}

std::int32_t SimBus::openPortCount() const
{
    const Lock lock(mutex_);
    return static_cast<std::int32_t>(
        std::count_if(ports_.begin(), ports_.end(), [](const Port& p) { return p.open; }));
}

std::int32_t SimBus::queuedEvents(std::int32_t handle) const
{
    const Lock lock(mutex_);
    const Port* p = port(handle);
    // -1 tells a closed handle apart from an empty queue.
    return p != nullptr ? static_cast<std::int32_t>(p->count) : -1;
}

std::uint32_t SimBus::activeChannels(std::int32_t handle) const
{
    const Lock lock(mutex_);
    const Port* p = port(handle);
    return p != nullptr ? p->active : 0;
}

// Matches the whole mask exactly, so a mask of two channels, or one no channel has, gives 0.
std::int32_t SimBus::channelBitrate(std::uint32_t mask) const
{
    const Lock lock(mutex_);
    for (int i = 0; i < channelCount_; ++i) {
        if (channels_[static_cast<std::size_t>(i)].mask == mask) {
            return channels_[static_cast<std::size_t>(i)].bitrate;
        }
    }
    return 0;
}

} // namespace sim
