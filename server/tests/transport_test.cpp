// The HTTPS front: routes, body limits, per-address limits, stopping, and the schema.
#include <gtest/gtest.h>

#include "sqlite_db.hpp"
#include "sqlite_storage.hpp"
#include "support/server_harness.hpp"

namespace ty::server::testing {
namespace {

using nlohmann::json;

TEST(Transport, RoutesAndLimits) {
  ServerHarness server;
  EXPECT_EQ(server.get("/v1/nothing").status, 404);
  EXPECT_EQ(server.get("/v1/signaling/inbox").status, 405);
  EXPECT_EQ(server.post("/v1/sessions/abc", std::string("{}")).status, 405);
  EXPECT_EQ(server.post("/v1/devices/lookup", std::string(64 * 1024, ' ')).status, 413);
  // The server still answers on a fresh connection after refusing a body.
  EXPECT_EQ(server.post("/v1/devices/lookup", json{{"displayId", "x"}}).status, 200);
}

TEST(Transport, RequestsArePacedPerAddress) {
  ServerHarness server([](ServerConfig& c) { c.rate_limit = RateLimit{0.0, 5.0}; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.get("/v1/sessions/x").status, 200) << i;
  const Reply limited = server.get("/v1/sessions/x");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "rate_limited");
}

TEST(Transport, StopEndsServingAndIsIdempotent) {
  ServerHarness server;
  ASSERT_EQ(server.get("/v1/sessions/x").status, 200);
  server.server().stop();
  server.server().stop();
  EXPECT_EQ(server.server().port(), 0);
  EXPECT_EQ(server.get("/v1/sessions/x").status, 0);  // nothing answers any more
}

TEST(Transport, SchemaIsCreatedOnceAndNewerSchemasAreRefused) {
  ServerHarness server;
  const auto db = server.config().db_path;
  server.server().stop();
  ASSERT_TRUE(open_sqlite_storage(db));  // reopening an up-to-date schema migrates nothing
  {
    auto storage = open_sqlite_storage(db);
    ASSERT_TRUE(storage);
    ASSERT_TRUE((*storage)->put_operator("op", "hash", 1));
  }
  auto reopened = open_sqlite_storage(db);
  ASSERT_TRUE(reopened);
  auto op = (*reopened)->find_operator("op");
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->password_hash, "hash");
  reopened->reset();

  // A database written by a newer server is left alone.
  {
    auto raw = sqlite::Db::open(db);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->exec("PRAGMA user_version=99"));
  }
  auto newer = open_sqlite_storage(db);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message.find("newer"), std::string::npos) << newer.error().message;
}

}  // namespace
}  // namespace ty::server::testing
