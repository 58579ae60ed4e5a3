// The maintenance protocol's records as both ends read and write them.
#include <gtest/gtest.h>

#include "updater/protocol.hpp"

namespace {

using namespace keldo::updater;

TEST(MaintenanceProtocol, ExampleLinesAreWrittenByteForByte) {
  // Only phase and message are set. The protocol number 1 and channel_configured true in the
  // expected text come from the type's defaults, so changing a default breaks this line. Unset
  // optional fields are written as null, not left out.
  UpdateResponse idle;
  idle.phase = UpdatePhase::idle;
  idle.message = "Stato locale aggiornamenti disponibile.";
  EXPECT_EQ(serialize_helper_event(HelperEvent(idle)),
            R"({"kind":"response","protocol":1,"phase":"idle","channel_configured":true,"transaction_id":null,)"
            R"("version":null,"notes":null,"downloaded_bytes":null,"total_bytes":null,)"
            R"("message":"Stato locale aggiornamenti disponibile."})");
  // Positional: protocol, transaction id, bytes downloaded, total bytes.
  UpdateProgress progress{1, std::nullopt, 65536, 1048576};
  EXPECT_EQ(serialize_helper_event(HelperEvent(progress)),
            R"({"kind":"progress","protocol":1,"transaction_id":null,"downloaded_bytes":65536,"total_bytes":1048576})");
  EXPECT_EQ(encode_helper_request(HelperAction::install_confirmed), R"({"protocol":1,"action":"install_confirmed"})");
}

// The reader is lenient about form: unknown fields are skipped, fields come in any order, an array
// gives them by position, an action may be an object with a null value, and blanks or CRLF may
// surround the line. It is strict about content: a repeated field, a negative number, another
// letter case or text after the value is refused.
TEST(MaintenanceProtocol, RequestLines) {
  struct Case {
    const char* line;
    bool accepted;
    HelperAction action;
    std::uint32_t protocol;
  };
  const Case cases[] = {
      {R"({"action":"status","protocol":1,"extra":0})", true, HelperAction::status, 1},
      {R"([1,"status"])", true, HelperAction::status, 1},
      {" {\"protocol\":1,\"action\":{\"mark_healthy\":null}}\r\n", true, HelperAction::mark_healthy, 1},
      // The protocol number is judged after the line parsed, by the helper.
      {R"({"protocol":2,"action":"status"})", true, HelperAction::status, 2},
      {R"({"protocol":1})", false, {}, 0},
      {R"({"protocol":1,"action":"Status"})", false, {}, 0},
      {R"({"protocol":1,"action":"status","action":"check"})", false, {}, 0},
      {R"({"protocol":-1,"action":"status"})", false, {}, 0},
      {R"({"protocol":1,"action":"status"} x)", false, {}, 0},
      {"", false, {}, 0},
      {"\n", false, {}, 0},
  };
  for (const Case& c : cases) {
    auto request = parse_helper_request(c.line);
    EXPECT_EQ(request.has_value(), c.accepted) << c.line;
    // The action and protocol of refused rows are fillers and are never compared.
    if (request) {
      EXPECT_EQ(request->action, c.action) << c.line;
      EXPECT_EQ(request->protocol, c.protocol) << c.line;
    }
  }
  // An empty line and an incomplete object must stay distinguishable by their error text.
  EXPECT_NE(parse_helper_request("").error().internal.find("EOF while parsing a value"), std::string::npos);
  EXPECT_NE(parse_helper_request(R"({"protocol":1})").error().internal.find("missing field `action`"),
            std::string::npos);
}

// The kind may stand last in the object, so a reader can't settle the event's type from the first
// field. Progress needs downloaded_bytes but not total_bytes; a response needs its message. The
// number in quotes shows that strings aren't converted.
TEST(MaintenanceProtocol, ClientReadsEventsByKind) {
  struct Case {
    const char* line;
    bool accepted;
    bool progress;
  };
  const Case cases[] = {
      {R"({"kind":"progress","protocol":1,"downloaded_bytes":3,"extra":{"a":[1]}})", true, true},
      {R"({"protocol":1,"downloaded_bytes":3,"total_bytes":9,"kind":"progress"})", true, true},
      {R"({"kind":"progress","protocol":1,"total_bytes":9})", false, false},
      {R"({"kind":"response","protocol":1,"phase":"rejected","channel_configured":false,"message":"m"})", true, false},
      {R"({"kind":"response","protocol":1,"phase":"idle","channel_configured":true})", false, false},
      {R"({"kind":"response","protocol":1,"phase":"idle","phase":"idle","channel_configured":true,"message":"m"})",
       false, false},
      {R"({"kind":"response","protocol":"1","phase":"idle","channel_configured":true,"message":"m"})", false, false},
      {R"({"kind":"answer","protocol":1})", false, false},
      {R"({"protocol":1})", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    auto event = parse_helper_event(c.line);
    EXPECT_EQ(event.has_value(), c.accepted) << c.line;
    if (event) {
      // The variant's alternative tells the kinds apart, so a response read as progress would fail
      // here even though it was accepted.
      EXPECT_EQ(std::holds_alternative<UpdateProgress>(*event), c.progress) << c.line;
    }
  }
  // The notes are null and total_bytes is absent; both must read as no value. A number that is
  // present, such as downloaded_bytes 10, must not be lost beside them.
  auto response = parse_helper_event(
      R"({"kind":"response","protocol":1,"phase":"pending","channel_configured":true,"transaction_id":"txn-1-1",)"
      R"("version":"0.6.42","notes":null,"downloaded_bytes":10,"message":"ok"})");
  ASSERT_TRUE(response.has_value());
  const auto& r = std::get<UpdateResponse>(*response);
  EXPECT_EQ(r.phase, UpdatePhase::pending);
  EXPECT_EQ(r.transaction_id, "txn-1-1");
  EXPECT_EQ(r.downloaded_bytes, 10u);
  EXPECT_FALSE(r.total_bytes.has_value());
  EXPECT_FALSE(r.notes.has_value());
}

TEST(MaintenanceProtocol, EveryPhaseAndActionRoundTrips) {
  // The bound is kept by hand: the loop covers the values 0 to 9, so a phase added after them is
  // checked only once the bound is raised. The same goes for the 5 in the loop over actions.
  for (int p = 0; p <= 9; ++p) {
    const auto phase = static_cast<UpdatePhase>(p);
    // The message stays at its default and still has to be written, because the reader refuses a
    // response without one.
    UpdateResponse response;
    response.phase = phase;
    auto back = parse_helper_event(serialize_helper_event(HelperEvent(response)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<UpdateResponse>(*back).phase, phase);
  }
  for (int a = 0; a <= 5; ++a) {
    const auto action = static_cast<HelperAction>(a);
    auto back = parse_helper_request(encode_helper_request(action));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->action, action);
  }
  // The result is a complete JSON string, quotes included, not the bare name.
  EXPECT_EQ(serialize_update_phase(UpdatePhase::installer_dispatching), "\"installer_dispatching\"");
}

}  // namespace
