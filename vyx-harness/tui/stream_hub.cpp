/*
 * Gathers streamed fragments into segments under one lock and hands them out as drawing copies or
 * finished blocks. Append works on the newest segment at the back, while Seal removes from the
 * front. taken_ plus the segments still held is the count of all ever opened, which keeps a mark
 * meaningful after earlier segments have left.
 */
#include "vyx-harness/tui/stream_hub.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/utf8.h"

namespace vyx::tui {

namespace {

int WholeSeconds(HubSeg::Time from, HubSeg::Time to) {
  // The cast truncates, so 2900 ms counts as 2 seconds; a negative span becomes 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return secs < 0 ? 0 : static_cast<int>(secs);
}

}  // namespace

StreamHub::StreamHub(std::shared_ptr<base::Chan<char>> notify, Clock clock)
    : notify_(std::move(notify)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point StreamHub::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void StreamHub::Begin() {
  base::MutexLock lock(mu_);
  // Dropped segments still count, so a mark from an earlier run cannot reach into the new one.
  taken_ += segs_.size();
  segs_.clear();
}

void StreamHub::Append(std::string_view text, bool think) {
  {
    base::MutexLock lock(mu_);
    auto now = Now();
    if (segs_.empty() || segs_.back().think != think || segs_.back().end) {
      // The old segment ends at the very instant the new one starts; one already ended by Break
      // keeps its earlier end.
      if (!segs_.empty() && !segs_.back().end) segs_.back().end = now;
      HubSeg seg;
      seg.think = think;
      seg.start = now;
      segs_.push_back(std::move(seg));
    }
    HubSeg& seg = segs_.back();
    seg.chars += static_cast<int>(base::utf8::RuneCount(text));
    seg.sb.append(text);
  }
  Ping();
}

void StreamHub::Break() { (void)Mark(); }

uint64_t StreamHub::Mark() {
  base::MutexLock lock(mu_);
  if (!segs_.empty() && !segs_.back().end) segs_.back().end = Now();
  return taken_ + segs_.size();
}

void StreamHub::Ping() {
  if (notify_) (void)notify_->TrySend(0);  // full means a wake-up is already pending
}

std::vector<SegView> StreamHub::SegViews() const {
  base::MutexLock lock(mu_);
  auto now = Now();
  std::vector<SegView> out;
  out.reserve(segs_.size());
  for (size_t i = 0; i < segs_.size(); ++i) {
    const HubSeg& seg = segs_[i];
    out.push_back(SegView{seg.think, seg.sb, seg.chars, WholeSeconds(seg.start, seg.end.value_or(now)),
                          !seg.end || i + 1 == segs_.size()});
  }
  return out;
}

std::vector<Block> StreamHub::Seal(uint64_t mark) {
  std::vector<HubSeg> segs;
  {
    base::MutexLock lock(mu_);
    // With taken_ at 3 and two segments held, mark 4 takes one, kAll is clipped to two, and mark 3
    // or less takes none; testing that first keeps the unsigned subtraction from wrapping.
    size_t n = mark <= taken_ ? 0 : static_cast<size_t>(std::min<uint64_t>(mark - taken_, segs_.size()));
    segs.assign(std::make_move_iterator(segs_.begin()), std::make_move_iterator(segs_.begin() + n));
    segs_.erase(segs_.begin(), segs_.begin() + n);
    taken_ += n;
  }
  auto now = Now();
  std::vector<Block> out;
  for (HubSeg& seg : segs) {
    if (!seg.think) {
      if (seg.sb.empty()) continue;
      Block b;
      b.kind = BlockKind::kText;
      b.text = std::move(seg.sb);
      out.push_back(std::move(b));
    } else {
      if (seg.chars == 0) continue;
      Block b;
      b.kind = BlockKind::kThink;
      b.text = "💭 思考 " + std::to_string(WholeSeconds(seg.start, seg.end.value_or(now))) + "s，" +
               std::to_string(seg.chars) + " 字（Ctrl+O 展开）";
      b.think = std::move(seg.sb);
      out.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace vyx::tui
