/*
 * Keeps one provider's key map behind mu_ and refreshes it from a single worker thread. Find looks
 * a kid up under the lock; on a miss it may set requested_ and wake the worker, then sleeps on cv_
 * until completed_ passes the mark it took. Run waits for a request or for its next scheduled
 * time, calls FetchOnce with the lock released, records the outcome in stats_ and wakes every
 * waiter. FetchOnce replaces the whole map only on success, so a failed or malformed fetch leaves
 * the previous keys in place.
 */
#include "pkg/oidc/keyset.h"

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace korvel::oidc {

KeySet::KeySet(Options opts)
    : opts_(std::move(opts)), worker_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

// The stop request makes Run's stop-aware waits return and its loop end; join then blocks until a
// fetch already in flight returns, since FetchOnce is not interrupted.
KeySet::~KeySet() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Status KeySet::FetchOnce() {
  if (!opts_.fetcher) return Fail(fmt::format("oidc: fetch key set {}: no fetcher configured", opts_.url));
  auto answer = opts_.fetcher->Get(opts_.url, kMaxAnswer);
  if (!answer) return Fail(Error::Wrap(fmt::format("oidc: fetch key set {}", opts_.url), answer.error()));
  if (answer->status != 200) return Fail(fmt::format("oidc: fetch key set {}: HTTP {}", opts_.url, answer->status));
  auto keys = ParseJWKS(answer->body);
  if (!keys) return Fail(Error::Wrap(fmt::format("oidc: key set {}", opts_.url), keys.error()));
  // The map is built before taking mu_, so the lock covers only a pointer swap; keys already
  // handed out by Find are shared_ptrs and outlive the map they came from.
  auto shared = std::make_shared<const KeyMap>(std::move(*keys));
  std::lock_guard lock(mu_);
  keys_ = std::move(shared);
  return {};
}

void KeySet::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> next;  // the next background fetch
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!requested_) {
      if (next) {
        // Returns on a request, a stop or the deadline, whichever comes first.
        cv_.wait_until(lock, stop, *next, [&] { return requested_; });
      } else {
        cv_.wait(lock, stop, [&] { return requested_; });
      }
      if (stop.stop_requested()) break;
      // Woken with no request before the scheduled time: go back to waiting. Past the deadline
      // with no request, control falls through to a scheduled fetch.
      if (!requested_ && (!next || Clock::now() < *next)) continue;
    }
    requested_ = false;
    fetching_ = true;
    ++stats_.fetches;
    // The minRefetch rule counts from the start of a fetch and uses the injectable clock, while
    // scheduling below uses the steady clock.
    lastStart_ = opts_.now();
    // Unlocked during the fetch so that a Find for a cached kid never waits on the network.
    lock.unlock();
    Status st = FetchOnce();
    lock.lock();
    fetching_ = false;
    // Counted before the outcome is recorded but under the same lock, so a waiter that sees its
    // mark passed also sees the new keys and lastError.
    ++completed_;
    Duration wait = opts_.refreshEvery;
    if (st) {
      // Only a recovery is news; routine hourly fetches stay quiet.
      if (!stats_.lastError.empty()) Logf("Identity provider keys fetched again from {}", opts_.url);
      stats_.lastError.clear();
    } else {
      ++stats_.failures;
      stats_.lastError = st.error().message();
      wait = opts_.retryAfterFailure;
      // Sign-ins whose key is not cached fail until a fetch succeeds, so an
      // operator must be able to see why.
      Logf("{}; sign-ins needing a key not yet cached fail until a later fetch succeeds", stats_.lastError);
    }
    next.reset();
    // With refreshEvery one hour, a success schedules the next fetch an hour later; a zero wait
    // leaves next empty, and the worker then only fetches on request.
    if (wait > Duration::zero()) next = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    cv_.notify_all();
  }
  stopped_ = true;
  cv_.notify_all();
}

Result<std::shared_ptr<const PublicKey>> KeySet::Find(std::string_view kid) {
  std::unique_lock lock(mu_);
  auto lookup = [&]() -> std::shared_ptr<const PublicKey> {
    if (!keys_) return nullptr;
    auto it = keys_->find(kid);
    return it == keys_->end() ? nullptr : it->second;
  };
  if (auto k = lookup()) return k;
  if (stopped_) return Fail("oidc: the key set is closed");
  // A fetch that is already in flight or requested is joined without checking minRefetch, because
  // it costs nothing extra.
  if (!fetching_ && !requested_) {
    bool allowed = !lastStart_ || opts_.now().Sub(*lastStart_) >= opts_.minRefetch;
    if (!allowed)
      return Fail(fmt::format("oidc: no key {} in the key set (fetched again at most every {})", Quote(kid),
                              FormatDuration(opts_.minRefetch)));
    requested_ = true;
    cv_.notify_all();
  }
  // The fetch in flight or requested is the next to complete.
  const uint64_t mark = completed_ + 1;
  ++stats_.waiting;
  // stopped_ also ends the wait, so a waiter cannot hang once the worker has exited.
  cv_.wait(lock, [&] { return completed_ >= mark || stopped_; });
  --stats_.waiting;
  if (auto k = lookup()) return k;
  // lastError describes the latest fetch, usually the one just waited for, which tells the caller
  // why the kid is still missing.
  if (!stats_.lastError.empty())
    return Fail(fmt::format("oidc: no key {} in the key set ({})", Quote(kid), stats_.lastError));
  return Fail(fmt::format("oidc: no key {} in the key set", Quote(kid)));
}

KeySet::Stats KeySet::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.keys = keys_ ? keys_->size() : 0;
  return s;
}

}  // namespace korvel::oidc
