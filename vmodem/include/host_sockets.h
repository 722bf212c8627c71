// Host sockets made ahead of need and closed behind, on a helper thread. Making a socket and
// closing one cost the kernel more than the datagram it carries or the connection attempt it makes,
// and neither is anything the module has to wait for: a fresh socket is still fresh when it is
// taken, and one closed a few microseconds later than asked is closed all the same.
#pragma once

namespace vm {

// A new socket of AF_INET, `type` (with its flags, such as SOCK_CLOEXEC) and `protocol`: a spare
// made ahead when one of that kind is kept, else made now. -1 with errno as socket(2) sets it.
int takeHostSocket(int type, int protocol);

// Starts this process's helper thread now rather than at the first take; it makes nothing until
// asked.
void startHostSocketHelper();

// Closes `fd` on the helper thread. Only for a socket that carries no connection: a connected
// one is closed at once, so that its peer sees the close when the module makes it.
void closeHostSocketLater(int fd);

}  // namespace vm
