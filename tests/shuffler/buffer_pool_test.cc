/*
 * Tests the chunk pool behind message buffers and the groups that queue messages between
 * coroutines. A sg_buffer_list takes chunks from a buffer_pool, waiting when too few are free, and
 * gives them back on release or destruction; group::push moves a list's chunks into the queue and
 * pop moves them out to a receiver. The coroutines share one thread and a wake runs the waiter
 * before the waking call returns, so the tests can compare exact event orders. Free chunk counts
 * at the end show that nothing was kept.
 */
#include "shuffler/buffer_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>

#include <functional>
#include <string>
#include <vector>

#include "shuffler/group.h"
#include "shuffler/run.h"

namespace shuffler {
namespace {

// Runs each body as a coroutine, in order, until all of them end or wait.
// The loop outlives the test's groups and pools, whose teardown may resume
// coroutines that still wait.
void run_coroutines(boost::asio::io_context& loop,
                    std::vector<std::function<void(yield_context)>> bodies) {
  // Spawned bodies do not start until loop.run, which returns once nothing is ready to run, even
  // if some coroutines still wait on a pool or group.
  for (auto& b : bodies) boost::asio::spawn(loop, b);
  loop.run();
}

// The unit of growth is 268435456 bytes, or 64 chunks: one byte already costs a whole arena,
// exactly one arena's worth adds no more, and one byte beyond it gives 128 chunks. Zero bytes adds
// nothing.
TEST(BufferPool, ExpandRoundsUpToWholeArenas) {
  struct Row {
    uint64_t bytes, chunks;
  } rows[] = {{0, 0}, {1, 64}, {268435456, 64}, {268435457, 128}};
  for (const Row& r : rows) {
    buffer_pool pool;
    pool.expand(r.bytes);
    EXPECT_EQ(pool.free_chunks(), r.chunks) << r.bytes;
    EXPECT_EQ(pool.total_chunks(), r.chunks) << r.bytes;
  }
}

// reserve compares the request with the room left in the list and does not add to it: after
// reserve(8) has taken one chunk, a request for kChunkSize is already met. One byte more needs two
// chunks in b, so 64 - 1 - 2 = 61 stay free.
TEST(BufferPool, ReserveTakesWholeChunksOnlyWhenShort) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  run_coroutines(loop, {[&](yield_context y) {
    sg_buffer_list a(pool), b(pool);
    a.acquire(0, y);
    EXPECT_EQ(a.count(), 0u);
    a.reserve(8, y);
    EXPECT_EQ(a.count(), 1u);
    a.reserve(kChunkSize, y);  // capacity already enough
    EXPECT_EQ(a.count(), 1u);
    b.reserve(kChunkSize + 1, y);
    EXPECT_EQ(b.count(), 2u);
    EXPECT_EQ(pool.free_chunks(), 61u);
  }});
  EXPECT_EQ(pool.free_chunks(), 64u);  // lists released on destruction
}

TEST(BufferPool, AppendFillsTheLastChunkThenTakesANewOne) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  run_coroutines(loop, {[&](yield_context y) {
    sg_buffer_list l(pool);
    l.reserve(8, y);
    // Leaves 4 bytes of room, so the ten bytes appended below split into 4 in the first chunk and
    // 6 in a new one.
    l.commit(kChunkSize - 4);
    EXPECT_EQ(l.append("x", "x", y), 0u);
    const char ten[] = "0123456789";
    EXPECT_EQ(l.append(ten, ten + 10, y), 10u);
    // Stops here on a wrong count, since with a single chunk front and back would be the same
    // buffer.
    ASSERT_EQ(l.count(), 2u);
    const sg_buffer& first = l.chunks().front();
    const sg_buffer& second = l.chunks().back();
    EXPECT_EQ(std::string(first.data + kChunkSize - 4, 4), "0123");
    EXPECT_EQ(second.used, 6u);
    EXPECT_EQ(std::string(second.data, 6), "456789");
  }});
}

TEST(BufferPool, DataSizeCountsUnreadBytes) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  run_coroutines(loop, {[&](yield_context y) {
    sg_buffer_list l(pool);
    l.reserve(8, y);
    // Committed bytes count as data even though nothing was written to them: 8 + 100 = 108, and
    // 108 - 50 = 58 after the first consume.
    l.commit(8);
    std::string payload(100, 'p');
    l.append(payload.data(), payload.data() + payload.size(), y);
    EXPECT_EQ(l.data_size(), 108u);
    l.consume(50);
    EXPECT_EQ(l.data_size(), 58u);
    l.consume(1000);  // stops at the end of the list
    EXPECT_EQ(l.data_size(), 0u);
  }});
}

TEST(BufferPool, ReleaseWakesWaitersInArrivalOrderWithWhatTheyStillNeed) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);  // 64 chunks
  std::vector<std::string> events;
  // Declared outside the coroutines so that the chunks it holds stay out of the pool after its
  // coroutine ends.
  sg_buffer_list holder(pool);
  run_coroutines(loop, {
      [&](yield_context y) {
        holder.acquire(64 * kChunkSize, y);  // everything
        events.push_back("holder");
      },
      [&](yield_context y) {
        sg_buffer_list l(pool);
        l.acquire(2 * kChunkSize, y);
        events.push_back("first got " + std::to_string(l.count()));
        // Keep the chunks while the second waiter is looked at.
        l.chunks().clear_and_dispose([&](sg_buffer* c) { holder.chunks().push_back(*c); });
      },
      [&](yield_context y) {
        sg_buffer_list l(pool);
        try {
          l.acquire(2 * kChunkSize, y);
          events.push_back("second got " + std::to_string(l.count()));
        } catch (const boost::system::system_error& e) {
          events.push_back("second woken with " + std::to_string(e.code().value()));
        }
      },
      [&](yield_context) {
        // Three chunks back: the first waiter takes two, the second is
        // woken with the one left and waits on for its second.
        sg_buffer_list three(pool);
        // Moves chunks between lists without passing through the pool, so no waiter wakes until
        // release is called.
        for (int i = 0; i < 3; ++i) {
          sg_buffer& c = holder.chunks().front();
          holder.chunks().pop_front();
          three.chunks().push_back(c);
        }
        // A nonzero mark: chunks the first waiter receives end up in holder, where the loop after
        // the run expects used to be 0.
        three.chunks().front().used = 5;
        three.release();
        events.push_back("released, free " + std::to_string(pool.free_chunks()) + ", waiting " +
                         std::to_string(pool.waiters.size()));
      },
  });
  // The second waiter has left no event yet: it holds one chunk and still waits for another.
  // "first got 2" comes before "released" because release resumes the waiter before it returns.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "holder");
  EXPECT_EQ(events[1], "first got 2");
  EXPECT_EQ(events[2], "released, free 0, waiting 1");
  // The chunk handed back had its positions reset.
  for (const sg_buffer& c : holder.chunks()) EXPECT_EQ(c.used, 0u);
  // Resumes the second waiter directly, without another loop.run, so its event is there at once.
  // 125 is ECANCELED on Linux, the value of operation_aborted.
  pool.waiters.cancel_all();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], "second woken with 125");
}

TEST(BufferPool, ARequestBeyondTheWholePoolFailsInsteadOfWaiting) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  std::string what;
  run_coroutines(loop, {[&](yield_context y) {
    sg_buffer_list l(pool);
    try {
      // The sum is 4294967288 bytes, just below 2^32 and far above the 268435456 in the pool. No
      // release could ever satisfy it, so waiting would hang; here a wait would let the loop
      // return with what still empty.
      l.reserve(8 + 0xFFFFFFF0ull, y);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  }});
  EXPECT_EQ(what.rfind("message too large", 0), 0u) << what;
  EXPECT_EQ(pool.free_chunks(), 64u);
}

// A message of `chunks` chunks whose first byte is `tag`.
void fill_message(sg_buffer_list& l, int chunks, char tag, yield_context y) {
  // Asking for whole chunks makes the list's count equal to chunks, while only one byte is
  // committed. chunks must be at least 1, as the tag goes into the first chunk.
  l.acquire(chunks * kChunkSize, y);
  l.chunks().front().data[0] = tag;
  l.commit(1);
}

TEST(Group, MessagesLeaveInPushOrderWithTheirOwnChunks) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  run_coroutines(loop, {[&](yield_context y) {
    group g(pool);
    sg_buffer_list a(pool);
    // Different sizes let the count at pop show that each message kept its own chunks and took
    // none from its neighbours.
    int sizes[] = {1, 3, 2};
    for (int i = 0; i < 3; ++i) {
      fill_message(a, sizes[i], static_cast<char>('a' + i), y);
      // push empties the list, which is why a can be filled again on the next pass.
      g.push(a);
      EXPECT_TRUE(a.empty());
    }
    EXPECT_EQ(g.queued(), 3u);
    for (int i = 0; i < 3; ++i) {
      sg_buffer_list out(pool);
      g.pop(out, y);
      EXPECT_EQ(out.count(), static_cast<uint64_t>(sizes[i]));
      EXPECT_EQ(out.chunks().front().data[0], 'a' + i);
    }
    EXPECT_EQ(g.queued(), 0u);
    EXPECT_EQ(g.queued_chunks(), 0u);
  }});
  EXPECT_EQ(pool.free_chunks(), 64u);
}

TEST(Group, APushWakesTheFirstWaiterOnly) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  std::vector<std::string> got;
  // Held by pointer so that the group can be destroyed while consumer B still waits in it.
  auto group_ptr = std::make_unique<group>(pool);
  group& g = *group_ptr;
  auto consumer = [&](std::string name) {
    // name is copied because the coroutine runs after consumer has returned; the other captures
    // live until the end of the test.
    return [&, name](yield_context y) {
      sg_buffer_list l(pool);
      try {
        g.pop(l, y);
        got.push_back(name + std::string(1, l.chunks().front().data[0]));
      } catch (const boost::system::system_error& e) {
        got.push_back(name + " " + std::to_string(e.code().value()));
      }
    };
  };
  run_coroutines(loop, {consumer("A"), consumer("B"), [&](yield_context y) {
                    sg_buffer_list l(pool);
                    fill_message(l, 1, 'x', y);
                    g.push(l);
                    got.push_back("pushed");
                  }});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "Ax");  // woken and done before push returned
  EXPECT_EQ(got[1], "pushed");
  // B's handler still uses got and pool during this call, so both must outlive the group.
  group_ptr.reset();  // B is woken with operation-aborted
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "B 125");
}

// The keepalive timer's wake: every consumer waiting in pop_or_wake at
// that moment returns without a message (and may wait again: it is not
// woken twice by one call); a later push is taken as usual.
TEST(Group, WakeIdleEndsTheWaitsOfThatMomentOnly) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  group g(pool);
  std::vector<std::string> got;
  auto consumer = [&](std::string name) {
    return [&, name](yield_context y) {
      sg_buffer_list l(pool);
      while (!g.pop_or_wake(l, y)) got.push_back(name + " woken");
      got.push_back(name + std::string(1, l.chunks().front().data[0]));
    };
  };
  // A and B are waiting when the third body starts. wake_idle makes both record a wake and wait
  // again in the same order, so x goes to A and y to B. Waking the renewed waits as well would
  // keep the loop in pop_or_wake turning.
  run_coroutines(loop, {consumer("A"), consumer("B"), [&](yield_context y) {
                    g.wake_idle();
                    got.push_back("woke");
                    sg_buffer_list l(pool);
                    fill_message(l, 1, 'x', y);
                    g.push(l);
                    fill_message(l, 1, 'y', y);
                    g.push(l);
                  }});
  EXPECT_EQ(got, (std::vector<std::string>{"A woken", "B woken", "woke", "Ax", "By"}));
  EXPECT_EQ(pool.free_chunks(), 64u);
}

TEST(Group, AFailedGroupGivesBackWhatItHeldAndDropsWhatComes) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  run_coroutines(loop, {[&](yield_context y) {
    group g(pool);
    sg_buffer_list l(pool);
    fill_message(l, 1, 'x', y);
    g.push(l);
    fill_message(l, 1, 'y', y);
    g.push(l);
    EXPECT_EQ(pool.free_chunks(), 62u);
    // Failing returns the two queued chunks at once, 62 to 64 free, without waiting for the
    // group's destruction.
    g.fail();
    EXPECT_TRUE(g.failed());
    EXPECT_EQ(g.queued(), 0u);
    EXPECT_EQ(pool.free_chunks(), 64u);
    fill_message(l, 1, 'z', y);
    // A push to a failed group still takes the list's chunks, but they go back to the pool instead
    // of the queue, so the sender needs no special case.
    g.push(l);
    EXPECT_EQ(g.queued(), 0u);
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(pool.free_chunks(), 64u);
  }});
}

TEST(Group, UnattendedGroupQueuesThenFails) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  run_coroutines(loop, {[&](yield_context y) {
    group g(pool);
    // A group marked as unattended stores -2 - id, so -5 stands for group 3, the number in the
    // error text.
    g.attended = -5;
    sg_buffer_list l(pool);
    fill_message(l, 1, 'x', y);
    try {
      g.push(l);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unattended group 3");
    }
    // The message is queued before the error is thrown, so it is still there for a receiver that
    // claims the group late.
    EXPECT_EQ(g.queued(), 1u);
    g.attended = 3;  // a late receiver claims it
    fill_message(l, 1, 'y', y);
    EXPECT_NO_THROW(g.push(l));
  }});
  EXPECT_EQ(pool.free_chunks(), 64u);  // destruction returned the queued chunks
}

// Covers three cases: group 2 is claimed and keeps its value although it holds data, group 5 is
// unclaimed with data and is both reported and marked, and group 0 is unclaimed and empty and is
// marked without a message.
TEST(Group, DeadlineMarksUnclaimedGroupsAndFailsOnesHoldingData) {
  boost::asio::io_context loop;
  buffer_pool pool;
  pool.expand(1);
  run_coroutines(loop, {[&](yield_context y) {
    group_table groups = make_groups(8, pool);
    groups[2]->attended = 2;
    sg_buffer_list l(pool);
    fill_message(l, 1, 'x', y);
    groups[2]->push(l);  // claimed: never marked
    fill_message(l, 1, 'x', y);
    groups[5]->push(l);
    testing::internal::CaptureStderr();
    on_group_deadline(groups, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Unattended group 5\n");
    EXPECT_EQ(groups[2]->attended, 2);
    // -2 - 5 = -7. The offset of 2 keeps the mark negative even for group 0, whose mark is -2, so
    // it cannot be confused with a claiming receiver's group number.
    EXPECT_EQ(groups[5]->attended, -7);
    EXPECT_EQ(groups[0]->attended, -2);
  }});
}

}  // namespace
}  // namespace shuffler
