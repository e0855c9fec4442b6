// The store hosts' standing: who answers, who is set aside and until when, and the watch over
// the requests under way.
#include "patch/internal/store_hosts.h"

#include <algorithm>
#include <functional>

namespace et::patch {
namespace {

// A refused body is asked again within seconds (the retry pause, a slow chunk at worst); a
// request of the same key later than this is a new need, not a verdict on the host.
constexpr auto kServedMemory = std::chrono::minutes(5);
constexpr size_t kServedMax = 1 << 16;
// The longest pause is pause << kMaxDoublings.
constexpr int kMaxDoublings = 5;

uint64_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

StoreHosts::StoreHosts(std::vector<std::string> bases, std::chrono::nanoseconds pause, std::chrono::nanoseconds stall)
    : bases_(std::move(bases)), pause_(pause), stall_(bases_.size() > 1 ? stall : std::chrono::nanoseconds::zero()),
      hosts_(bases_.size()) {
  if (stall_ > std::chrono::nanoseconds::zero()) watch_ = std::thread([this] { watch(); });
}

StoreHosts::~StoreHosts() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watch_.joinable()) watch_.join();
}

uint64_t StoreHosts::started(size_t host, Context cancel) {
  MutexLock lock(mu_);
  const uint64_t id = nextId_++;
  underway_.emplace(id, Underway{host, Clock::now(), std::move(cancel)});
  if (underway_.size() == 1) wake_.notify_all();
  return id;
}

void StoreHosts::arrived(uint64_t id) {
  MutexLock lock(mu_);
  if (auto it = underway_.find(id); it != underway_.end()) it->second.Last = Clock::now();
}

bool StoreHosts::ended(uint64_t id) {
  MutexLock lock(mu_);
  auto it = underway_.find(id);
  if (it == underway_.end()) return false;
  const bool cut = it->second.Cut;
  underway_.erase(it);
  return cut;
}

void StoreHosts::watch() {
  const auto tick = std::min<std::chrono::nanoseconds>(stall_ / 4, std::chrono::milliseconds(250));
  MutexLock lock(mu_);
  while (!stopping_) {
    if (underway_.empty()) {
      lock.wait(wake_);
      continue;
    }
    lock.waitFor(wake_, tick);
    const auto now = Clock::now();
    // Hosts that gave a byte lately, or have nothing under way: somewhere to go.
    std::vector<bool> quiet(hosts_.size(), false), lively(hosts_.size(), false);
    for (const auto& [id, r] : underway_) (now - r.Last >= stall_ ? quiet : lively)[r.Host] = true;
    std::vector<Context> cut;
    for (auto& [id, r] : underway_) {
      if (r.Cut || now - r.Last < stall_) continue;
      // With nowhere better to go, the client's own time-out decides.
      bool elsewhere = false;
      for (size_t o = 0; o < hosts_.size(); ++o)
        elsewhere = elsewhere || (o != r.Host && hosts_[o].Failures == 0 && (lively[o] || !quiet[o]));
      if (!elsewhere) continue;
      r.Cut = true;
      cut.push_back(r.Cancel);
    }
    if (cut.empty()) continue;
    lock.unlock();
    for (const Context& c : cut) c.Cancel();
    lock.lock();
  }
}

StoreHosts::Plan StoreHosts::order(std::string_view key, Clock::time_point now) {
  MutexLock lock(mu_);
  Plan plan;
  size_t refused = SIZE_MAX;
  if (bases_.size() > 1) {
    if (auto it = served_.find(keyHash(key)); it != served_.end()) {
      if (now - it->second.At < kServedMemory) {
        refused = it->second.Host;
        if (failLocked(refused, now) == Change::SetAside) plan.SetAside = refused;
      }
      served_.erase(it);
    }
  }
  std::vector<size_t> probe, good, aside;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    Host& h = hosts_[i];
    if (i == refused) continue;
    if (h.Failures == 0) {
      good.push_back(i);
    } else if (probe.empty() && now >= h.RetryAt && now >= h.ProbeUntil) {
      // This request tries it again; the others keep away until it has answered.
      probe.push_back(i);
      h.ProbeUntil = now + pause_;
    } else {
      aside.push_back(i);
    }
  }
  if (!good.empty()) std::rotate(good.begin(), good.begin() + static_cast<ptrdiff_t>(turn_++ % good.size()), good.end());
  std::stable_sort(aside.begin(), aside.end(), [&](size_t a, size_t b) ET_NO_THREAD_SAFETY_ANALYSIS {
    return hosts_[a].RetryAt < hosts_[b].RetryAt;
  });
  plan.Hosts = std::move(probe);
  plan.Hosts.insert(plan.Hosts.end(), good.begin(), good.end());
  plan.Hosts.insert(plan.Hosts.end(), aside.begin(), aside.end());
  if (refused != SIZE_MAX) plan.Hosts.push_back(refused);
  return plan;
}

StoreHosts::Change StoreHosts::succeeded(size_t host, std::string_view key, bool remember, Clock::time_point now) {
  MutexLock lock(mu_);
  Change c = hosts_[host].Failures > 0 ? Change::Back : Change::None;
  hosts_[host] = Host{};
  if (remember && bases_.size() > 1) {
    if (served_.size() >= kServedMax) std::erase_if(served_, [&](const auto& e) { return now - e.second.At >= kServedMemory; });
    if (served_.size() >= kServedMax) served_.clear();
    served_[keyHash(key)] = Served{host, now};
  }
  return c;
}

StoreHosts::Change StoreHosts::failed(size_t host, Clock::time_point now) {
  MutexLock lock(mu_);
  return failLocked(host, now);
}

StoreHosts::Change StoreHosts::failLocked(size_t host, Clock::time_point now) {
  Host& h = hosts_[host];
  // Requests that were under way when it first failed: the same outage, counted once.
  if (h.Failures > 0 && now < h.RetryAt) return Change::None;
  Change c = h.Failures == 0 ? Change::SetAside : Change::None;
  h.Failures = std::min(h.Failures + 1, kMaxDoublings + 1);
  h.RetryAt = now + pause_ * (1 << (h.Failures - 1));
  h.ProbeUntil = {};
  return c;
}

std::chrono::nanoseconds StoreHosts::pauseOf(size_t host, Clock::time_point now) const {
  MutexLock lock(mu_);
  const Host& h = hosts_[host];
  if (h.Failures == 0 || now >= h.RetryAt) return {};
  return pause_ * (1 << (h.Failures - 1));
}

}  // namespace et::patch
