// What TLS keeps for each thread that used it (OpenSSL's error queue and per-thread state).
//
// A thread nothing joins calls EndThreadTls once its last connection is closed and before it
// tells anyone it is done: the process may end right after, and must not find the thread's TLS
// state in use or half-freed. Threads that are joined need not call it.
#pragma once

namespace zelvo {

void EndThreadTls();

} // namespace zelvo
