// Reads see every write received before them, whichever connection sent it:
// a query waits for the commands that change the unit and reached the server
// first, and a read with no write ahead of it still answers from the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/server_fixture.hpp"

namespace zyl::link {
namespace {

using testing::eventually;

Json frequency_command(double hz) {
  return Json{{"type", "command"}, {"name", "set_frequency_hz"}, {"params", {{"frequency_hz", hz}}}};
}

double frequency_in(const Json& reply) { return reply.at("state").at("frequency_hz").get<double>(); }

class WriteOrderTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    writer = server->open_local_session("writer");
    reader = server->open_local_session("reader");
    // A state in the cache, young enough to be handed out.
    ASSERT_TRUE(server->handle_local_request(reader, Json{{"type", "get_state"}, {"fresh", true}}).value("ok", false));
  }
  void TearDown() override {
    gate->open_gate();
    server->close_local_session(writer);
    server->close_local_session(reader);
    ServerFixture::TearDown();
  }
  int writer = 0;
  int reader = 0;
};

TEST_F(WriteOrderTest, AReadWaitsForTheWriteAnotherConnectionSentBeforeIt) {
  gate->close_gate();
  auto write = std::async(std::launch::async, [&] { return server->handle_local_request(writer, frequency_command(1.8e9)); });
  ASSERT_TRUE(eventually([&] { return gate->someone_waiting(); })) << "the write is with the instrument";

  auto read = std::async(std::launch::async, [&] { return server->handle_local_request(reader, Json{{"type", "get_state"}}); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the cached state is older than a write received before the read";
  gate->open_gate();
  const Json written = write.get();
  ASSERT_TRUE(written.value("ok", false)) << written.dump();
  const Json answer = read.get();
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(frequency_in(answer), 1.8e9);
  EXPECT_EQ(answer.value("state_revision", 0), written.value("state_revision", -1))
      << "the read answers with the state the write confirmed";
}

TEST_F(WriteOrderTest, AReadWithNoWriteAheadOfItAnswersFromTheCache) {
  // Reads that have no write ahead of them keep the cache: a closed gate
  // would hold any instrument operation, and the read does not wait.
  gate->close_gate();
  auto read = std::async(std::launch::async, [&] { return server->handle_local_request(reader, Json{{"type", "get_state"}}); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(read.get().value("ok", false));
  EXPECT_FALSE(gate->someone_waiting());
}

TEST_F(WriteOrderTest, AFailedWriteStillLetsTheReadsBehindItGo) {
  gate->close_gate();
  // Refused by the controller once it runs: the read behind it must not hang.
  auto write = std::async(std::launch::async, [&] {
    return server->handle_local_request(
        writer, Json{{"type", "command"}, {"name", "set_phase_degrees"}, {"params", {{"degrees", "nonsense"}}}});
  });
  ASSERT_TRUE(eventually([&] { return gate->someone_waiting(); }));
  auto read = std::async(std::launch::async, [&] { return server->handle_local_request(reader, Json{{"type", "get_state"}}); });
  gate->open_gate();
  EXPECT_FALSE(write.get().value("ok", true));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(read.get().value("ok", false));
}

}  // namespace
}  // namespace zyl::link
