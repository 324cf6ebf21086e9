#include "ledger/ledger.h"

#include "ledger/answer_read.h"
#include "ledger/day.h"

namespace orvane::ledger {
namespace {
constexpr std::size_t kKeptRecords = 256;
}  // namespace

// Shared by the observer (relay threads) and the writer. Every hold of `mu`
// is a few pointer moves.
struct Ledger::Queue {
  std::mutex mu;
  std::condition_variable wake;    // the writer
  std::condition_variable synced;  // sync() callers
  std::deque<std::unique_ptr<Finished>> items;
  std::vector<Event> events;
  std::size_t capacity = 0;
  std::size_t bytes = 0;  // held by `items`
  std::size_t capacityBytes = 0;
  bool closed = false;
  bool stop = false;
  std::uint64_t handed = 0;     // items and events accepted so far
  std::uint64_t committed = 0;  // of those, committed or dropped
  std::uint64_t syncWanted = 0;
  std::string behind;
  std::shared_ptr<Counters> counters;

  void push(std::unique_ptr<Finished> f) {
    const std::size_t weight = f->bytes();
    std::unique_lock lock(mu);
    if (closed || items.size() >= capacity || bytes + weight > capacityBytes) {
      lock.unlock();
      counters->dropped.fetch_add(1, std::memory_order_relaxed);
      return;  // `f` goes here, outside the lock
    }
    items.push_back(std::move(f));
    bytes += weight;
    ++handed;
    bool first = items.size() == 1;
    lock.unlock();
    if (first) wake.notify_one();
  }

  // Half of either bound: the writer starts early (a burst).
  bool halfFull() const { return items.size() >= capacity / 2 || bytes >= capacityBytes / 2; }
};

Result<std::unique_ptr<Ledger>> Ledger::open(const std::string& path, LedgerOptions opts) {
  auto opened = Store::open(path, opts.busyWaitMs);
  if (!opened) return fail(opened.error());
  std::unique_ptr<Ledger> l(new Ledger());
  if (opened->note && opts.log) opts.log(*opened->note);
  l->path_ = path;
  l->opts_ = std::move(opts);
  l->store_ = std::move(opened->store);
  l->counters_ = std::make_shared<Counters>();
  l->queue_ = std::make_shared<Queue>();
  l->queue_->capacity = l->opts_.queueCapacity;
  l->queue_->capacityBytes = l->opts_.queueBytes;
  l->queue_->counters = l->counters_;
  std::weak_ptr<Queue> weak = l->queue_;
  std::shared_ptr<Counters> counters = l->counters_;
  l->observer_ = std::make_shared<LedgerObserver>(
      [weak, counters](std::unique_ptr<Finished> f) {
        if (auto q = weak.lock()) q->push(std::move(f));
        else counters->dropped.fetch_add(1, std::memory_order_relaxed);
      },
      l->opts_.tap);
  l->nextPrune_ = std::chrono::steady_clock::now();
  l->writer_ = std::thread([self = l.get()] { self->run(); });
  return l;
}

Ledger::~Ledger() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
  }
  queue_->wake.notify_one();
  writer_.join();
}

void Ledger::submit(std::unique_ptr<Finished> f) { queue_->push(std::move(f)); }

void Ledger::note(Event e) {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) return;
    queue_->events.push_back(std::move(e));
    ++queue_->handed;
  }
  queue_->wake.notify_one();
}

bool Ledger::sync(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mu);
  std::uint64_t want = queue_->handed;
  queue_->syncWanted = std::max(queue_->syncWanted, want);
  queue_->wake.notify_one();
  return queue_->synced.wait_for(lock, limit, [&] { return queue_->committed >= want; });
}

std::string Ledger::behind() const {
  std::lock_guard lock(queue_->mu);
  return queue_->behind;
}

// Writer thread: gather for up to `commitEvery` after the first arrival (or
// until someone syncs), read the answers, commit in one transaction.
void Ledger::run() {
  using Clock = std::chrono::steady_clock;
  Queue& q = *queue_;
  for (;;) {
    std::deque<std::unique_ptr<Finished>> batch;
    std::vector<Event> events;
    bool stopping;
    {
      std::unique_lock lock(q.mu);
      // Early when someone syncs or the queue is half full (a burst).
      auto due = [&] {
        return q.stop || q.syncWanted > q.committed || (pending_.empty() && q.halfFull());
      };
      auto wakeAt = std::min(nextPrune_, Clock::now() + opts_.commitEvery);
      if (pending_.empty() && pendingEvents_.empty()) {
        q.wake.wait_until(lock, nextPrune_, [&] { return due() || !q.items.empty() || !q.events.empty(); });
        wakeAt = Clock::now() + opts_.commitEvery;
      }
      q.wake.wait_until(lock, wakeAt, due);
      stopping = q.stop;
      // While a write keeps failing the batch in hand is retried alone and
      // the queue fills up to its bound.
      if (pending_.empty()) {
        batch.swap(q.items);
        events.swap(q.events);
        q.bytes = 0;
      }
      if (stopping) q.closed = true;
    }
    writeRound(batch, events);
    if (Clock::now() >= nextPrune_) {
      auto now = opts_.wallClock();
      std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      (void)store_->prune(nowMs - static_cast<std::int64_t>(opts_.keepDays) * kDayMs);
      nextPrune_ = Clock::now() + opts_.pruneEvery;
    }
    if (stopping) {
      if (!pending_.empty() || !pendingEvents_.empty()) {
        counters_->dropped.fetch_add(pending_.size(), std::memory_order_relaxed);
        std::lock_guard lock(q.mu);
        q.committed += pending_.size() + pendingEvents_.size();
      }
      {
        // Anything still queued after the last round (the file stayed locked).
        std::lock_guard lock(q.mu);
        counters_->dropped.fetch_add(q.items.size(), std::memory_order_relaxed);
        q.committed += q.items.size() + q.events.size();
        q.items.clear();
        q.events.clear();
        q.bytes = 0;
      }
      q.synced.notify_all();
      return;
    }
  }
}

void Ledger::writeRound(std::deque<std::unique_ptr<Finished>>& batch, std::vector<Event>& events) {
  pending_.reserve(pending_.size() + batch.size());
  // Each answer's windows are let go as soon as they are read: a burst of
  // requests ending together is never held twice.
  for (; !batch.empty(); batch.pop_front()) {
    Finished& f = *batch.front();
    Record& r = f.record;
    if (!f.read) {
      AnswerFacts facts = readAnswer(f.head, f.tail, f.gap, r.streamed);
      r.promptTokens = facts.promptTokens;
      r.completionTokens = facts.completionTokens;
      if (!f.requestModelKnown) r.model = facts.model;
    }
    if (r.promptTokens) counters_->promptTokens.fetch_add(static_cast<std::uint64_t>(*r.promptTokens));
    if (r.completionTokens) counters_->completionTokens.fetch_add(static_cast<std::uint64_t>(*r.completionTokens));
    (r.promptTokens || r.completionTokens ? counters_->usageReported : counters_->usageUnreported).fetch_add(1);
    pending_.push_back(std::move(r));
  }
  for (Event& e : events) pendingEvents_.push_back(std::move(e));
  if (pending_.empty() && pendingEvents_.empty()) return;

  Result<void> r = store_->append(pending_, pendingEvents_);
  // Only this thread changes `behind`; the log line goes out before the
  // commit is published, so whoever waits on the commit reads it too.
  bool wasBehind;
  {
    std::lock_guard lock(queue_->mu);
    wasBehind = !queue_->behind.empty();
  }
  if (r && wasBehind && opts_.log)
    opts_.log({NoteKind::WritesAgain, {std::to_string(counters_->dropped.load())}});
  else if (!r && !wasBehind && opts_.log)
    opts_.log({NoteKind::FallsBehind, {r.error()}});
  {
    std::lock_guard lock(queue_->mu);
    if (r) {
      // Counted with the commit, so a sync() caller sees the two agree.
      counters_->written.fetch_add(pending_.size(), std::memory_order_relaxed);
      queue_->committed += pending_.size() + pendingEvents_.size();
      queue_->behind.clear();
    } else {
      queue_->behind = r.error();
    }
  }
  if (r) {
    // A burst's worth of room is not kept for the quiet that follows.
    if (pending_.capacity() > kKeptRecords) std::vector<Record>().swap(pending_);
    pending_.clear();
    pendingEvents_.clear();
    queue_->synced.notify_all();
  }
}

}  // namespace orvane::ledger
