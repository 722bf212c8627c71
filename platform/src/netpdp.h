// What the rest of the platform asks of the network and PDP services: is a data context usable.
#pragma once

#include <cstdint>
#include <string>

namespace vm {

// The dotted text of an IPv4 address given in host byte order, as inet_ntop writes it ("10.2.1.7").
std::string dotted(std::uint32_t hostOrder);

// True while PDP context `cid` is active and the radio gives packet service at device time `now`
// (registered home or roaming, outside every coverage gap).
bool pdpContextUp(int cid, std::uint64_t now);

}  // namespace vm
