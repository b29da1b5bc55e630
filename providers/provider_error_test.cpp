/*
 * Pins the exact display text of each error kind, built through its factory function, so a change
 * of wording fails here.
 */
#include "providers/provider_error.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(ProviderError, Texts) {
  EXPECT_EQ(ProviderError::missing_key("kestrelon account").text(),
            "missing API key for kestrelon account");
  EXPECT_EQ(ProviderError::http("request timed out").text(), "http error: request timed out");
  EXPECT_EQ(ProviderError::websocket("x").text(), "websocket error: x");
  // An empty body still leaves the colon and the space after it.
  EXPECT_EQ(ProviderError::status_error(503, "").text(), "provider returned 503: ");
  // The body is a format argument, not part of the format string, so its braces come out
  // unchanged.
  EXPECT_EQ(ProviderError::status_error(401, "{\"a\":1}").text(),
            "provider returned 401: {\"a\":1}");
  EXPECT_EQ(ProviderError::protocol("utterance already finished").text(),
            "protocol error: utterance already finished");
  EXPECT_EQ(ProviderError::cancelled().text(), "cancelled");
}

}  // namespace
}  // namespace kestrelon
