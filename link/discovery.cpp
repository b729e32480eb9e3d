// The search itself: USB with a hard cut-off, the UDP query, the probe sweep.

#include "link/discovery.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "link/clock_wait.hpp"
#include "link/errors.hpp"
#include "link/socket.hpp"
#include "link/usb_client.hpp"

namespace zyl::link {

namespace detail {
// Default probe of search(), which passes a callback reading the search's cancel flag. A signature
// changed only here still compiles and fails at linking.
std::optional<DiscoveredDevice> probe_server(const std::string& host, int port, const ProbeTimeouts& timeouts,
                                             const std::function<bool()>& cancelled);
}

namespace {

using Probe = std::function<std::optional<DiscoveredDevice>(const std::string& host, int port)>;
using Devices = std::vector<DiscoveredDevice>;
using CancelToken = std::shared_ptr<std::atomic<bool>>;

// Records in the order first found; a record with a known key replaces the
// earlier one in its place.
class FoundDevices {
 public:
  void put(const DiscoveredDevice& device) {
    const DeviceKey key = device_key(device);
    const auto known = index_.find(key);
    // index_ stores positions in devices_, which stay right because nothing is ever removed. After
    // A, B and a newer A, values() holds the newer A, then B.
    if (known != index_.end()) {
      devices_[known->second] = device;
      return;
    }
    // The size is read before the push, so it is the position the new record is about to take.
    index_.emplace(key, devices_.size());
    devices_.push_back(device);
  }
  const Devices& values() const { return devices_; }
  bool empty() const { return devices_.empty(); }

 private:
  Devices devices_;
  std::map<DeviceKey, std::size_t> index_;
};

// Thread names are cut to the 15 bytes the system keeps.
void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

std::vector<DiscoveredDevice> default_usb_source(int timeout_ms) {
  UsbDiscoveryOptions options;
  options.timeout_ms = timeout_ms;
  return discover_usb_devices(options);
}

// Probes every host at `port` through a pool of threads and hands each
// record to `take` on the calling thread, in the order the probes complete.
void sweep(const std::vector<std::string>& hosts, int port, std::size_t pool_size, const Probe& probe,
           const CancelToken& cancelled, const std::function<void(const DiscoveredDevice&)>& take) {
  if (hosts.empty()) return;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<DiscoveredDevice> results;
  // At least one worker and no more than there are hosts: a pool size of 0 gives 1, and 64 for 10
  // hosts gives 10.
  std::size_t workers_left = std::min(std::max<std::size_t>(pool_size, 1), hosts.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const auto work = [&] {
    for (;;) {
      if (*cancelled) break;
      // The atomic increment gives each host to exactly one worker. The counter runs past the end
      // as workers finish, which the next check absorbs.
      const std::size_t index = next++;
      if (index >= hosts.size()) break;
      std::optional<DiscoveredDevice> found;
      try {
        found = probe(hosts[index], port);
      } catch (...) {
        // An exception leaving a thread function would end the program, so a failing probe counts
        // as no device.
        found.reset();
      }
      if (found) {
        std::lock_guard guard(mutex);
        results.push_back(std::move(*found));
        cv.notify_all();
      }
    }
    // Changed under the mutex so the waiting caller cannot miss the wake-up. A worker queues its
    // finds before it gets here, so a count of zero means nothing more will arrive.
    std::lock_guard guard(mutex);
    --workers_left;
    cv.notify_all();
  };
  const std::size_t count = workers_left;
  workers.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked: the ones running share the hosts.
    std::lock_guard guard(mutex);
    workers_left = workers.size();
    if (workers.empty()) throw;
  }
  std::unique_lock lock(mutex);
  for (;;) {
    cv.wait(lock, [&] { return !results.empty() || workers_left == 0; });
    while (!results.empty()) {
      DiscoveredDevice device = std::move(results.front());
      results.pop_front();
      // Released during take(), which may run a slow progress callback, so workers can go on
      // queueing results.
      lock.unlock();
      try {
        // After a cancel the queue is still emptied, but its records are dropped.
        if (!*cancelled) take(device);
      } catch (...) {
        // The workers use this function's locals by reference, and destroying a joinable
        // std::thread ends the program, so they must finish before the exception leaves. The flag
        // belongs to the whole search, so on_finished is not called afterwards either.
        lock.lock();
        // The pool is drained before anything leaves this step.
        cancelled->store(true);
        cv.wait(lock, [&] { return workers_left == 0; });
        lock.unlock();
        for (auto& worker : workers) worker.join();
        throw;
      }
      lock.lock();
    }
    // The queue was found empty under this same lock, so no result can slip in between the two
    // checks.
    if (workers_left == 0) break;
  }
  lock.unlock();
  for (auto& worker : workers) worker.join();
}

}  // namespace

// ---------------------------------------------------------------- USB step

std::vector<DiscoveredDevice> discover_usb_devices_with_timeout(
    const std::function<std::vector<DiscoveredDevice>(int timeout_ms)>& source, int timeout_ms,
    double hard_timeout_seconds, instrument::Clock& clock) {
  if (!source) return {};
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Devices result;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, source, timeout_ms] {
      name_this_thread("zyl-usb-discovery");
      Devices result;
      try {
        result = source(timeout_ms);
      } catch (...) {
        result.clear();
      }
      std::lock_guard guard(slot->mutex);
      slot->result = std::move(result);
      slot->done = true;
      slot->cv.notify_all();
    }).detach();
  } catch (...) {
    return {};
  }
  std::unique_lock lock(slot->mutex);
  if (!wait_on_clock(slot->cv, lock, clock, hard_timeout_seconds, [&] { return slot->done; })) return {};
  return slot->result;
}

// ---------------------------------------------------------------- UDP step

std::vector<DiscoveredDevice> udp_discover_zyl_servers(int port, const std::vector<UdpTarget>& targets,
                                                       const Probe& probe, const DiscoveryTimings& timings,
                                                       instrument::Clock& clock,
                                                       const std::function<bool()>& cancelled,
                                                       const std::function<void(const DiscoveredDevice&)>& on_verified) {
  // No query sent, no reply to wait for.
  if (targets.empty()) return {};
  std::unique_ptr<UdpSocket> socket;
  try {
    socket = std::make_unique<UdpSocket>();
    socket->enable_broadcast();
  } catch (const std::exception&) {
    return {};
  }
  const std::string query = discovery_query(port);
  for (const auto& target : targets) {
    try {
      socket->send_to(target.host, static_cast<std::uint16_t>(target.port), query);
    } catch (const std::exception&) {
      // Unreachable, refused by the loopback rule, or no such network: skip.
    }
  }
  FoundDevices kept;
  const double deadline = clock.monotonic() + timings.udp_window_seconds;
  while (clock.monotonic() < deadline && !(cancelled && cancelled())) {
    std::optional<Datagram> datagram;
    try {
      const double wait = std::min(timings.udp_receive_timeout_seconds, std::max(0.0, deadline - clock.monotonic()));
      datagram = socket->receive(wait, MAX_DISCOVERY_DATAGRAM_BYTES);
    } catch (const std::exception&) {
      break;
    }
    if (!datagram) continue;
    const auto reply = parse_discovery_reply(datagram->data, address_text(datagram->sender), port);
    if (!reply) continue;
    const DeviceKey key = device_key(*reply);
    std::optional<DiscoveredDevice> verified;
    try {
      verified = probe ? probe(key.id, key.port) : probe_zyl_server(key.id, key.port, timings.probe);
    } catch (...) {
      verified.reset();
    }
    // Listed only on the word of the server's greeting, and under the
    // address that answered.
    if (verified) {
      kept.put(*verified);
      if (on_verified) on_verified(*verified);
    }
  }
  return kept.values();
}

// ------------------------------------------------------------------ search

struct DeviceDiscovery::Shared {
  // Options, callbacks and clock are set in the constructor and not changed afterwards, so the
  // search reads them without the mutex.
  DiscoveryOptions options;
  DiscoveryCallbacks callbacks;
  std::shared_ptr<instrument::Clock> clock;

  std::mutex mutex;  // the members below
  std::thread thread;
  bool running = false;
  CancelToken cancel;

  // Where both are held, this one is taken before `mutex`; keep that order to avoid a deadlock.
  std::mutex join_mutex;  // one joiner at a time

  // The search thread keeps this alive; if it ends up holding the last
  // reference, the thread is the one ending here.
  ~Shared() {
    if (thread.joinable()) thread.detach();
  }

  Devices search(const DiscoveryRequest& request, const CancelToken& cancelled);
};

Devices DeviceDiscovery::Shared::search(const DiscoveryRequest& request, const CancelToken& cancelled) {
  const int port = request.port;
  const bool loopback = options.loopback_only.value_or(link::loopback_only());
  FoundDevices found;
  const auto post = [&] {
    if (!*cancelled && callbacks.on_progress) callbacks.on_progress(found.values());
  };

  if (options.use_usb && !*cancelled) {
    try {
      const auto source = options.usb_source ? options.usb_source : default_usb_source;
      for (const auto& device :
           discover_usb_devices_with_timeout(source, options.timings.usb_timeout_ms,
                                             options.timings.usb_hard_timeout_seconds, *clock)) {
        found.put(device);
      }
      if (!found.empty()) post();
    } catch (...) {
      // The USB-B bridge only adds units; without it the LAN still counts.
    }
  }

  try {
    std::optional<std::vector<std::string>> locals;
    const auto local_addresses = [&]() -> const std::vector<std::string>& {
      if (!locals) {
        if (options.local_addresses) {
          locals = options.local_addresses();
        } else if (loopback) {
          // No name lookup that might leave the machine.
          locals = std::vector<std::string>{"127.0.0.1"};
        } else {
          locals = local_ipv4_addresses();
        }
      }
      return *locals;
    };
    const Probe probe = options.probe ? options.probe : Probe([this, cancelled](const std::string& host, int p) {
      return detail::probe_server(host, p, options.timings.probe, [cancelled] { return cancelled->load(); });
    });

    if (!*cancelled) {
      // Each unit confirmed by its greeting is listed at once rather than
      // when the window of replies closes, so the first one shows within
      // milliseconds of "Refresh".
      try {
        const auto targets = options.udp_targets ? *options.udp_targets
                                                 : discovery_broadcast_targets(port, local_addresses(), loopback);
        udp_discover_zyl_servers(port, targets, probe, options.timings, *clock,
                                 [cancelled] { return cancelled->load(); },
                                 [&](const DiscoveredDevice& device) {
                                   found.put(device);
                                   post();
                                 });
      } catch (const std::exception&) {
        // No UDP units; the sweep may still find them.
      }
    }

    if (!*cancelled) {
      const auto hosts = options.candidate_hosts ? *options.candidate_hosts
                                                 : discovery_candidate_hosts(request.server_host, local_addresses(), loopback);
      sweep(hosts, port, options.pool_size, probe, cancelled, [&](const DiscoveredDevice& device) {
        found.put(device);
        post();
      });
    }
    return sort_devices(found.values());
  } catch (...) {
    return found.values();
  }
}

DeviceDiscovery::DeviceDiscovery(DiscoveryOptions options, DiscoveryCallbacks callbacks)
    : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->callbacks = std::move(callbacks);
  shared_->clock = shared_->options.clock ? shared_->options.clock : instrument::system_clock();
}

DeviceDiscovery::~DeviceDiscovery() {
  // Cancelling first keeps wait() from lasting until the search has run its full course. The
  // search thread reaches Shared through a plain pointer, so it has to end before shared_ goes.
  cancel();
  wait();
}

bool DeviceDiscovery::start(const DiscoveryRequest& request) {
  std::lock_guard join(shared_->join_mutex);
  std::unique_lock lock(shared_->mutex);
  if (shared_->running) return false;
  if (shared_->thread.joinable()) {
    // The last search has handed over its final list and is ending.
    if (shared_->thread.get_id() == std::this_thread::get_id()) {
      shared_->thread.detach();
    } else {
      std::thread old = std::move(shared_->thread);
      lock.unlock();
      old.join();
      lock.lock();
    }
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  shared_->cancel = cancelled;
  shared_->running = true;
  try {
    shared_->thread = std::thread([shared = shared_, request, cancelled] {
      name_this_thread("zyl-discovery");
      Devices final_list = shared->search(request, cancelled);
      {
        // Cleared before the final list goes out, so a window that starts
        // the next search on receiving it is not refused.
        std::lock_guard guard(shared->mutex);
        shared->running = false;
      }
      if (!*cancelled && shared->callbacks.on_finished) {
        try {
          shared->callbacks.on_finished(std::move(final_list));
        } catch (...) {
          // A failing receiver must not end the program from this thread.
        }
      }
    });
  } catch (...) {
    shared_->running = false;
    throw;
  }
  return true;
}

void DeviceDiscovery::cancel() {
  std::lock_guard guard(shared_->mutex);
  // Only raises the flag and returns. A USB wait in progress still lasts until its result or its
  // hard limit, and running() stays true until the search thread has wound up.
  if (shared_->cancel) shared_->cancel->store(true);
}

void DeviceDiscovery::wait() {
  // A second caller blocks here until the first has joined, instead of finding no thread and
  // returning too early.
  std::lock_guard join(shared_->join_mutex);
  std::thread thread;
  {
    std::lock_guard guard(shared_->mutex);
    // Moved out so the join happens without `mutex`, which the search thread needs to clear
    // `running`.
    thread = std::move(shared_->thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // called from a callback: the search is ending anyway
  } else {
    thread.join();
  }
}

bool DeviceDiscovery::running() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->running;
}

// Searches on the calling thread and leaves `running` alone, so running() does not report it and
// start() is not refused meanwhile. Unlike in start(), an exception from on_finished reaches the
// caller.
std::vector<DiscoveredDevice> DeviceDiscovery::run(const DiscoveryRequest& request) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard guard(shared_->mutex);
    // While a started search is running its flag stays registered, so cancel() stops that search
    // and not this one.
    if (!shared_->running) shared_->cancel = cancelled;
  }
  Devices final_list = shared_->search(request, cancelled);
  if (!*cancelled && shared_->callbacks.on_finished) shared_->callbacks.on_finished(final_list);
  return final_list;
}

}  // namespace zyl::link
