// Each request body reader of the local API over arbitrary bytes: the first byte picks
// the route (trigger, transcript, mute, settings, game state), the rest is the body. The
// handlers run on a session that accepts everything, so every refusal and reply path of
// the readers is reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api_session.hpp"
#include "api/fuzz_session_test_support.hpp"
#include "api/routes.hpp"
#include "core/json.hpp"

namespace {

using namespace kestrelon;

using fuzzing::QuietSession;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const ApiState state{std::string("fuzz-token-0123456789"),
                              std::make_shared<QuietSession>()};
  constexpr std::string_view kPaths[] = {"/trigger", "/transcript", "/mute",
                                         "/config",  "/gsi/cs2",    "/gsi/dota2"};
  const std::string_view path = kPaths[data[0] % std::size(kPaths)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  RequestHead head;
  head.method = "POST";
  head.path = path;
  head.host = "127.0.0.1:3847";
  head.authorization = "Bearer fuzz-token-0123456789";
  head.content_type = "application/json";
  const Plan plan = plan_request(state, head, 3847);
  if (plan.answer) __builtin_trap();  // every one of these routes reads its body
  const Response r = run_route(state, plan, head, body);
  if (r.status != 200 && r.status != 400 && r.status != 401 && r.status != 422) __builtin_trap();
  // The syntax is checked only after a record reader failed: whatever a reader takes
  // must be JSON that the parser takes too.
  if (r.status == 200 && !json::parse(body)) __builtin_trap();
  // A GET /trigger with the same bytes as its query.
  head.method = "GET";
  head.path = "/trigger";
  head.query = body;
  const Plan get = plan_request(state, head, 3847);
  const Response q = run_route(state, get, head, {});
  if (q.status != 200 && q.status != 400) __builtin_trap();
  return 0;
}
