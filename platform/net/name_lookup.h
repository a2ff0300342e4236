// Host-name lookups that a stop can leave behind.
//
// The system's lookup (getaddrinfo) cannot be interrupted: a name server
// that never answers holds it for the resolver's own time-outs (attempts
// times timeout, minutes with a long resolv.conf). So the lookup runs on a
// thread of its own and the caller only waits for its answer; the wait ends
// at the caller's stop, at the process-wide stop (platform/process/process_stop.h)
// and at the caller's deadline, and a lookup left behind runs to its end on
// its own.
//
// At most one lookup per host name is under way at a time: a caller that
// asks while one runs waits for that one's answer, so that requests that are
// repeated against a name server that does not answer cannot pile up
// threads. An answer is not kept: a request after the lookup ended looks the
// host up again, as the system's lookup would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform::name_lookup {

enum class Result {
  kFound,      // addresses holds at least one
  kNoAddress,  // the lookup failed or gave none (also no thread to run it)
  kStopped,    // the caller's stop or the process-wide stop came first
  kTimedOut,   // the deadline came first
};

// The addresses of host for stream connections, in the order getaddrinfo
// gives them, as numeric text (an IPv6 address without brackets), each
// once. A host written as an IPv4 or IPv6 address is its own answer, given
// at once without a lookup (brackets around an IPv6 address allowed).
// `stopped` (may be empty) is asked on the calling thread about every
// 50 ms while the lookup runs.
Result Resolve(const std::string& host, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& stopped, std::vector<std::string>* addresses);

// The lookups under way now (each on its own thread).
size_t LookupsUnderWay();

}  // namespace platform::name_lookup
