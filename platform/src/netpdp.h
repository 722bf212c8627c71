// What the rest of the platform asks of the network and PDP services: is a data context usable.
#pragma once

#include <cstdint>

namespace vm {

// True while PDP context `cid` is active and the radio gives packet service at device time `now`
// (registered home or roaming, outside every coverage gap).
bool pdpContextUp(int cid, std::uint64_t now);

}  // namespace vm
