// libhttp_channel_test.cpp - the streaming channel: its handshake on its own, and streamed
// fetches through getpage_thread (end, failure, a consumer that stops or gives up).
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "http_fixture.h"
#include "libhttp_internal.h"

namespace {

using ChannelTest = HttpTest;

// A channel running getpage_thread for /msg of web.test.
prod_cons_t* start_stream(cookielist_t* cl = nullptr, bool (*examine)(std::string_view) = nullptr) {
  prod_cons_t* p = new_prodcons();
  EXPECT_NE(nullptr, p);
  p->bt.host = "web.test";
  p->bt.file = "/msg?ID=1";
  p->bt.clp = cl;
  p->bt.examine = examine;
  EXPECT_EQ(0, prodcons_start(p));
  return p;
}

consumed_t finish(prod_cons_t* p, std::optional<std::size_t> stop_after = std::nullopt) {
  consumed_t c = consume(p, stop_after);
  prodcons_join(p);
  delete_prodcons(p);
  return c;
}

TEST(Channel, PiecesThenEnd) {
  prod_cons_t* p = new_prodcons();
  std::thread producer([p] {
    prodcons_put(p, "one");
    prodcons_put(p, std::string("t\0o", 3));
    prodcons_end(p);
  });
  consumed_t c = consume(p);
  producer.join();
  delete_prodcons(p);
  EXPECT_EQ((std::vector<std::string>{"one", std::string("t\0o", 3)}), c.pieces);
  EXPECT_EQ(PRODCONS_END, c.last);
}

TEST(Channel, FailureAfterPiecesIsNotAnEnd) {
  prod_cons_t* p = new_prodcons();
  std::thread producer([p] {
    prodcons_put(p, "one");
    prodcons_fail(p);
  });
  consumed_t c = consume(p);
  producer.join();
  delete_prodcons(p);
  EXPECT_EQ(std::vector<std::string>{"one"}, c.pieces);
  EXPECT_EQ(PRODCONS_FAILED, c.last);
}

// The consumer asks to stop while the last piece still sits in the slot, and only then does the
// producer end the channel: the piece must reach the consumer, not be overwritten.
TEST(Channel, StopWhileLastPieceWaitsKeepsThePiece) {
  prod_cons_t* p = new_prodcons();
  sem_t handed, stopped;
  sem_init(&handed, 0, 0);
  sem_init(&stopped, 0, 0);
  std::thread producer([&] {
    prodcons_put(p, "last");
    sem_post(&handed);
    sem_wait(&stopped);
    prodcons_end(p);
  });
  sem_wait(&handed);
  prodcons_ask_stop(p);
  sem_post(&stopped);
  // Give a faulty end step time to clear the slot; a sound one waits for the take below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::optional<std::string> piece;
  EXPECT_EQ(PRODCONS_END, prodcons_take(p, piece));
  EXPECT_EQ("last", piece.value_or("<none>"));
  producer.join();
  delete_prodcons(p);
  sem_destroy(&handed);
  sem_destroy(&stopped);
}

// A piece the consumer has used goes back to the producer with its next take, and the
// producer's next piece is received into it: a download cycles through a few buffers.
TEST(Channel, UsedPiecesComeBackToTheProducer) {
  prod_cons_t* p = new_prodcons();
  std::string reused;
  std::thread producer([&] {
    std::string storage;
    prodcons_put(p, "first", &storage);
    prodcons_put(p, "second", &storage);
    EXPECT_EQ("", storage);  // the consumer has not finished with a piece yet
    prodcons_put(p, "third", &storage);
    reused = storage;
    prodcons_end(p);
  });
  std::optional<std::string> piece;
  std::vector<std::string> taken;
  for (prodcons_take_e t = PRODCONS_PIECE; t == PRODCONS_PIECE;) {
    t = prodcons_take(p, piece);
    if (piece) taken.push_back(*piece);  // the last piece may come with the end
  }
  producer.join();
  delete_prodcons(p);
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), taken);
  EXPECT_EQ("first", reused);  // the storage of the first piece, its old text still in it
}

// What the producer's examine step says of each piece reaches the consumer with that piece.
TEST(Channel, ExaminedPiecesCarryTheirMark) {
  prod_cons_t* p = new_prodcons();
  p->bt.examine = [](std::string_view piece) { return piece.starts_with("yes"); };
  std::thread producer([p] {
    for (const char* text : {"yes 1", "no 2", "yes 3"}) prodcons_put(p, text);
    prodcons_end(p);
  });
  std::optional<std::string> piece;
  std::vector<bool> marks;
  for (prodcons_take_e t = PRODCONS_PIECE; t == PRODCONS_PIECE;) {
    bool mark = true;
    t = prodcons_take(p, piece, &mark);
    if (piece)
      marks.push_back(mark);
    else
      EXPECT_FALSE(mark);  // nothing taken, so no mark
  }
  producer.join();
  delete_prodcons(p);
  EXPECT_EQ((std::vector<bool>{true, false, true}), marks);
}

TEST(Channel, ProducerDropsPiecesAfterStop) {
  prod_cons_t* p = new_prodcons();
  prodcons_ask_stop(p);
  EXPECT_FALSE(prodcons_put(p, "dropped"));
  EXPECT_TRUE(p->ended);
  std::optional<std::string> piece;
  EXPECT_EQ(PRODCONS_END, prodcons_take(p, piece));
  EXPECT_FALSE(piece.has_value());
  delete_prodcons(p);
}

TEST_F(ChannelTest, StreamedPageWithCookies) {
  cookielist_t cl = {"s=1"};
  server.queue({http_raw(http_answer("200 OK", "Set-Cookie: n=2\r\nTransfer-Encoding: chunked\r\n",
                                     "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n"))});
  consumed_t c = finish(start_stream(&cl));
  EXPECT_EQ((std::vector<std::string>{"abcd", "efghi"}), c.pieces);
  EXPECT_EQ(PRODCONS_END, c.last);
  EXPECT_EQ((std::vector<std::string>{"s=1", "n=2"}), cookie_pairs(cl));
  auto got = server.requests();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].find("GET http://web.test/msg?ID=1 HTTP/1.1\r\n"));
  EXPECT_NE(std::string::npos, got[0].find("\r\nCookie: s=1\r\n"));
}

TEST_F(ChannelTest, ErrorAnswersAreRetriedAndNeverHandedOver) {
  server.queue(
      {http_raw(http_answer("500 Internal Server Error", "Content-Length: 6\r\n", "secret")),
       http_raw(http_answer("200 OK", "Content-Length: 2\r\n", "ok"))});
  consumed_t c = finish(start_stream());
  EXPECT_EQ("ok", c.joined());
  EXPECT_EQ(PRODCONS_END, c.last);
  EXPECT_EQ(2u, server.requests().size());
}

// A page that is not there is not asked for again, and the consumer learns why the fetch failed.
TEST_F(ChannelTest, MissingPageIsAskedForOnceAndItsStatusIsKept) {
  for (const char* status : {"404 Not Found", "410 Gone"}) {
    SCOPED_TRACE(status);
    const std::size_t before = server.requests().size();
    server.queue({http_raw(http_answer(status, "Content-Length: 6\r\n", "secret"))});
    prod_cons_t* p = start_stream();
    consumed_t c = consume(p);
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(PRODCONS_FAILED, c.last);
    EXPECT_EQ(std::atoi(status), p->status.load());
    prodcons_join(p);
    delete_prodcons(p);
    EXPECT_EQ(before + 1, server.requests().size());
  }
}

TEST_F(ChannelTest, UnreachableServerIsAFailureNeverAnEnd) {
  set_proxyaddr(("127.0.0.1:" + std::to_string(refused_port())).c_str());
  consumed_t c = finish(start_stream());
  EXPECT_TRUE(c.pieces.empty());
  EXPECT_EQ(PRODCONS_FAILED, c.last);
}

TEST_F(ChannelTest, BodyCutAfterPiecesFailsWithoutStartingAgain) {
  server.set_default(http_raw(http_answer("200 OK", "Content-Length: 100\r\n", "first part")));
  consumed_t c = finish(start_stream());
  EXPECT_EQ("first part", c.joined());  // handed over once, never a second time
  EXPECT_EQ(PRODCONS_FAILED, c.last);
  EXPECT_EQ(1u, server.requests().size());
}

// A body that arrives in small bits still goes over in a first piece that is whole (a full
// piece, or the whole body when shorter), whatever its framing; later pieces may be shorter.
TEST_F(ChannelTest, FirstPieceIsWholeWhenTheBodyArrivesInBits) {
  std::string body;
  for (int i = 0; body.size() < 100000; ++i) body += "line " + std::to_string(i) + "\r\n";
  const std::string small = body.substr(0, 3000);
  struct {
    const char* what;
    std::string lines;
    const std::string* body;
    std::size_t first;
  } cases[] = {
      {"length", "Content-Length: " + std::to_string(body.size()) + "\r\n", &body, 65536},
      {"close", "", &body, 65536},
      {"short length", "Content-Length: 3000\r\n", &small, 3000},
      {"short close", "", &small, 3000},
  };
  for (const auto& c : cases) {
    server.queue({http_trickle(http_answer("200 OK", c.lines, *c.body), 997, 1)});
    consumed_t got = finish(start_stream());
    ASSERT_FALSE(got.pieces.empty()) << c.what;
    EXPECT_EQ(c.first, got.pieces[0].size()) << c.what;
    EXPECT_EQ(*c.body, got.joined()) << c.what;
    EXPECT_EQ(PRODCONS_END, got.last) << c.what;
  }
}

TEST_F(ChannelTest, ConsumerThatStopsAfterTheFirstPieceGetsTheEndNext) {
  server.queue({http_generate(50000000, "close")});
  prod_cons_t* p = start_stream();
  std::optional<std::string> piece;
  ASSERT_EQ(PRODCONS_PIECE, prodcons_take(p, piece));
  prodcons_ask_stop(p);
  EXPECT_EQ(PRODCONS_END, prodcons_take(p, piece));
  prodcons_join(p);  // the producer stops reading instead of downloading everything
  delete_prodcons(p);
}

TEST_F(ChannelTest, AbandonStopsAndReleasesARunningFetch) {
  server.queue({http_generate(50000000, "length")});
  prod_cons_t* p = start_stream();
  std::optional<std::string> piece;
  ASSERT_EQ(PRODCONS_PIECE, prodcons_take(p, piece));
  prodcons_abandon(p);  // returns with the thread joined and the channel freed

  prod_cons_t* never_started = new_prodcons();
  prodcons_abandon(never_started);
}

}  // namespace

// --- The rest of the answer, read by the consumer ------------------------------------------
namespace {

using ChannelRestTest = HttpTest;

// The fetch thread ends once it has handed over the first piece: it can be joined before the
// consumer has read anything more, and the consumer then reads the rest itself, whole, in
// pieces of at most 64 KiB, whatever the framing.
TEST_F(ChannelRestTest, FetchThreadEndsWithTheFirstPieceAndTheConsumerReadsTheRest) {
  constexpr long long kSize = 1000000;
  for (const char* framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    server.queue({http_generate(kSize, framing)});
    prod_cons_t* p = start_stream();
    std::optional<std::string> piece;
    ASSERT_EQ(PRODCONS_PIECE, prodcons_take(p, piece));
    std::string all = *piece;
    prodcons_join(p);  // with a piece handed over at a time, this would wait for ever
    consumed_t rest = consume(p);
    delete_prodcons(p);
    EXPECT_EQ(PRODCONS_END, rest.last);
    for (const auto& each : rest.pieces) EXPECT_LE(each.size(), kHttpPiece);
    all += rest.joined();
    ASSERT_EQ(static_cast<std::size_t>(kSize), all.size());
    for (std::size_t i = 0; i < all.size(); i += 4099)  // the generator's bytes: i % 256
      ASSERT_EQ(static_cast<char>(i % 256), all[i]) << "at " << i;
  }
}

// The mark of examine comes with the first piece (examined by the fetch thread) and with every
// piece the consumer reads itself.
TEST_F(ChannelRestTest, PiecesReadByTheConsumerCarryTheirMarkToo) {
  server.queue({http_raw(http_answer("200 OK", "Transfer-Encoding: chunked\r\n",
                                     "5\r\nyes 1\r\n4\r\nno 2\r\n5\r\nyes 3\r\n0\r\n\r\n"))});
  prod_cons_t* p =
      start_stream(nullptr, [](std::string_view piece) { return piece.starts_with("yes"); });
  std::optional<std::string> piece;
  std::vector<std::pair<std::string, bool>> got;
  for (prodcons_take_e t = PRODCONS_PIECE; t == PRODCONS_PIECE;) {
    bool mark = true;
    t = prodcons_take(p, piece, &mark);
    if (piece)
      got.emplace_back(*piece, mark);
    else
      EXPECT_FALSE(mark);
  }
  prodcons_join(p);
  delete_prodcons(p);
  EXPECT_EQ((std::vector<std::pair<std::string, bool>>{
                {"yes 1", true}, {"no 2", false}, {"yes 3", true}}),
            got);
}

// A site that goes silent after the first piece, while the consumer reads the rest: the
// consumer's client and deadline are still watched while it waits, a pause within the fetch's
// time-out is waited out, and a longer one fails the download, with its cause.
TEST_F(ChannelRestTest, SilenceAfterTheFirstPieceIsWatchedByTheConsumer) {
  const std::string body(70000, 'm');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n";
  // The time-out of a wait is 15 to 19 s, shortened 25 times by the fixture: 600 to 760 ms.
  struct {
    const char* what;
    int pause_ms;
    bool client_gone;
    bool deadline_soon;
    prodcons_take_e last;
  } cases[] = {
      {"a short pause is waited out", 200, false, false, PRODCONS_END},
      {"the client hangs up", 3000, true, false, PRODCONS_GONE},
      {"the deadline passes", 3000, false, true, PRODCONS_LATE},
      {"the site stays silent past the time-out", 3000, false, false, PRODCONS_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.queue({http_trickle(head + body, head.size() + kHttpPiece, c.pause_ms)});
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    if (c.client_gone) close(sv[1]);
    const deadline_t deadline =
        c.deadline_soon
            ? deadline_t(std::chrono::steady_clock::now() + std::chrono::milliseconds(150))
            : std::nullopt;
    http_take_failure();
    prod_cons_t* p = start_stream();
    std::optional<std::string> piece;
    std::size_t received = 0;
    prodcons_take_e t = PRODCONS_PIECE;
    while (t == PRODCONS_PIECE) {
      t = prodcons_take_watching(p, piece, sv[0], deadline);
      if (t == PRODCONS_PIECE) received += piece->size();
    }
    EXPECT_EQ(c.last, t);
    EXPECT_EQ(c.last == PRODCONS_END ? body.size() : kHttpPiece, received);
    const std::string failure = http_take_failure();
    if (c.last == PRODCONS_FAILED)
      EXPECT_NE(std::string::npos, failure.find("ended early or could not be read")) << failure;
    else
      EXPECT_EQ("", failure);
    if (t == PRODCONS_GONE || t == PRODCONS_LATE) {
      prodcons_abandon(p);  // the channel is still open: given up on
    } else {
      prodcons_join(p);
      delete_prodcons(p);
    }
    close(sv[0]);
    if (!c.client_gone) close(sv[1]);
  }
}

}  // namespace
