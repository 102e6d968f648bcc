/*
 * Sends whole requests through a run against an in-memory back end and checks the exit status, the
 * JSON lines written and the calls the back end recorded. Requests that must be malformed go in as
 * raw text; the others start from a valid IMAP request that a test then changes. Together the
 * tests fix an order: the request is read, then the mode, allow-list and connection are checked,
 * and only then is the back end used and closed. The redaction tests plant a secret in what the
 * back end returns and search the output for it.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "dispatcher.h"
#include "text.h"
#include "run_harness.h"
#include "words.h"

namespace mail {
namespace {

using testing::FakeProvider;
using testing::imapRequest;
using testing::runRequest;
using testing::runText;

// Compared byte for byte, so the sorted keys are part of the expectation too.
const std::string kUnreadable =
    R"({"error":"The request on stdin could not be read.","ok":false,"t":"result"})";

// The answer is the same whatever is wrong, and it does not say which field was at fault.
TEST(Run, UnreadableRequestsGetOneResultLine) {
  // The first rows are not one JSON object; the rest hold a value of the wrong type. Nothing is
  // converted: "20" is not taken as a number, nor 993.5 as a port, and one bad field refuses the
  // whole request.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "{} {}",
      R"({"work":"list"})",
      R"({"work":[{"instruction":5}]})",
      R"({"work":["list"]})",
      R"({"work":[{"payload":{"instruction":true}}]})",
      R"({"config":{"maxResults":"20"}})",
      R"({"connections":{"mailbox":{"imap":{"port":"993"}}}})",
      R"({"connections":{"mailbox":{"imap":{"port":993.5}}}})",
      R"({"connections":{"other":{"kind":7}}})",
      R"({"sites":[{"documents":[{"id":1}]}]})",
      R"({"sites":[{"missing":false}]})",
  };
  for (const auto& text : cases) {
    FakeProvider box;
    auto out = runText(text, &box);
    EXPECT_EQ(out.status, 1) << text;
    EXPECT_EQ(out.raw, kUnreadable + "\n") << text;
    // The request is refused before the back end is asked for anything, even a close.
    EXPECT_TRUE(box.calls.empty()) << text;
  }
}

TEST(Run, ChecksRunInOrderAndNameTheFirstProblem) {
  struct Case {
    std::string name;
    JsonIn request;
    std::string error;
  };
  // Applies one change to a request that would otherwise pass, so the error expected can be put
  // down to that change.
  auto with = [](std::function<void(JsonIn&)> change) {
    JsonIn r = imapRequest({"list"});
    change(r);
    return r;
  };
  const std::string noMode =
      "Mail's mode must be draft or send; a person sets it in this member's settings.";
  // Each row ends in the one error a person should fix first. The slot name is matched exactly, so
  // "Mailbox" counts as no mailbox at all.
  const Case cases[] = {
      {"mode auto without connection",
       with([](JsonIn& r) {
         // Two faults at once: the mode is wrong and the connection is gone. Only the mode is
         // reported, which shows that it is checked first.
         r["config"]["mode"] = "auto";
         r.erase("connections");
       }),
       noMode},
      {"send without allow-list",
       with([](JsonIn& r) { r["config"]["mode"] = "send"; }),
       "Mail is set to send but sendAllowlist is empty; a person must add the addresses or "
       "domains it may send to in this member's settings."},
      {"no mailbox slot",
       with([](JsonIn& r) { r["connections"] = {{"Mailbox", r["connections"]["mailbox"]}}; }),
       "No mailbox is connected: a person binds a connection (an IMAP app password, Microsoft "
       "or Google) to the mailbox slot in this member's settings."},
      {"imap without password",
       with([](JsonIn& r) { r["connections"]["mailbox"]["password"] = ""; }),
       "The mailbox connection has no app password; a person updates it in Admin, Connections."},
      {"google without token",
       with([](JsonIn& r) { r["connections"]["mailbox"]["kind"] = "Google"; }),
       "The Gmail connection needs reconnecting in Admin, Connections."},
      {"empty kind and provider without token",
       with([](JsonIn& r) { r["connections"]["mailbox"]["kind"] = ""; }),
       "The Gmail connection needs reconnecting in Admin, Connections."},
      {"microsoft by provider without token",
       with([](JsonIn& r) {
         // With an empty kind the provider decides which service's sentence is given.
         r["connections"]["mailbox"]["kind"] = "";
         r["connections"]["mailbox"]["provider"] = "Microsoft";
       }),
       "The Microsoft connection needs reconnecting in Admin, Connections."},
      {"unknown kind",
       with([](JsonIn& r) {
         // The error shows kind and provider joined without a blank, hence YahooMail.
         r["connections"]["mailbox"]["kind"] = "Yahoo";
         r["connections"]["mailbox"]["provider"] = "Mail";
       }),
       "The mailbox slot is bound to a YahooMail connection; Mail takes an IMAP, Microsoft or "
       "Google one."},
  };
  for (const auto& c : cases) {
    FakeProvider box;
    auto out = runRequest(c.request, &box);
    EXPECT_EQ(out.status, 1) << c.name;
    // A failed check writes no progress line, so the result stands alone.
    ASSERT_EQ(out.lines.size(), 1u) << c.name;
    EXPECT_EQ(out.result()["error"], c.error) << c.name;
    EXPECT_TRUE(box.calls.empty()) << c.name;
  }
}

// The kind decides, in any case of letters; the provider counts only when the kind is empty, and
// with both empty the choice is google.
TEST(Run, ChoosesTheBackEndByKindWord) {
  struct Case {
    std::string kind, provider, expected;
  };
  const Case cases[] = {
      {"IMAP", "", "imap"},
      {"", "Microsoft", "microsoft"},
      {"", "", "google"},
      {"google", "Microsoft", "google"},
  };
  for (const auto& c : cases) {
    JsonIn r = imapRequest({"list"});
    r["connections"]["mailbox"]["kind"] = c.kind;
    r["connections"]["mailbox"]["provider"] = c.provider;
    // Without a token the google and microsoft rows would stop at the reconnect error and never
    // reach a back end.
    r["connections"]["mailbox"]["accessToken"] = "token-0123456789";
    FakeProvider box;
    auto out = runRequest(r, &box);
    EXPECT_EQ(out.backendKind, c.expected) << c.kind << "/" << c.provider;
    EXPECT_EQ(out.status, 0);
  }
}

TEST(Run, EmptyWorkListFailsWithTheHelpText) {
  FakeProvider box;
  auto out = runRequest(imapRequest({}), &box);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.result()["error"], "No instruction was given. " + kHelpText);
  // The mailbox is closed even when there was no work to do, so an early failure must not skip the
  // close.
  EXPECT_TRUE(box.closed);
}

TEST(Run, ModeSendWithCapitalsPassesTheModeCheck) {
  FakeProvider box;
  // The allow-list has to be filled here, or the run would fail on that check instead of showing
  // that "Send" is accepted.
  auto out = runRequest(
      imapRequest({"list"}, {{"mode", "Send"}, {"sendAllowlist", {"a@example.com"}}}), &box);
  EXPECT_EQ(out.status, 0) << out.text();
}

// A single item's text stands bare. With two, each part gets its number and a blank line separates
// them; the failed first item does not stop the second, but it does make the status 1.
TEST(Run, PrefixesOutputsAndFailuresWhenThereAreSeveralItems) {
  FakeProvider box;
  auto one = runRequest(imapRequest({"list"}), &box);
  EXPECT_EQ(one.text(), "No messages in INBOX.");

  auto two = runRequest(imapRequest({"bogus", "list"}), &box);
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.text(), "Instruction 1: Unknown command \"bogus\". " + kHelpText +
                            "\n\nInstruction 2: No messages in INBOX.");
  // The close comes after the last item, not between items.
  EXPECT_EQ(box.calls.back(), "close");
}

// Three blanks count as no instruction, so the one in the payload is run.
TEST(Run, PayloadInstructionIsUsedWhenInstructionIsBlank) {
  JsonIn r = imapRequest({});
  r["work"] = JsonIn::array({{{"instruction", "   "}, {"payload", {{"instruction", "list"}}}}});
  FakeProvider box;
  auto out = runRequest(r, &box);
  EXPECT_EQ(out.text(), "No messages in INBOX.");
}

TEST(Run, ResultLineIsLastWithSortedKeysAndEscapes) {
  FakeProvider box;
  // The fake's phrase ends up in the "No messages" sentence, which makes it an easy way to put
  // chosen text in the output.
  box.phrase = "in <<<Inbox>>> & more";
  auto out = runRequest(imapRequest({"list"}), &box);
  // Stops the test here if a line is missing, since the next checks index both.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], R"({"status":"listing up to 20 messages","t":"progress"})");
  EXPECT_EQ(out.lines[1],
            R"({"ok":true,"output":"No messages in \u003c \u003c \u003cInbox\u003e\u003e\u003e )"
            R"(\u0026 more.","t":"result"})");
  EXPECT_EQ(out.raw.back(), '\n');
}

TEST(Run, RedactsSecretsOfEightBytesOrMoreEverywhereButT) {
  const struct {
    const char* password;
    const char* phrase;  // what the back end names the listing
    // In the last row "progress" has exactly eight letters, the shortest length that is redacted.
    // The first line's t still reads progress, because readers tell the lines apart by it.
    std::vector<std::string> lines;
  } cases[] = {
      // The password is written as given and with its blanks removed; a shorter piece stays.
      {"abcd efgh ijkl",
       "in abcd efgh ijkl abcdefghijkl abcdefg",
       {R"({"status":"listing up to 20 messages","t":"progress"})",
        R"({"ok":true,"output":"No messages in [redacted] [redacted] abcdefg.","t":"result"})"}},
      // A secret of seven bytes is left alone.
      {"result",
       "in result resul",
       {R"({"status":"listing up to 20 messages","t":"progress"})",
        R"({"ok":true,"output":"No messages in result resul.","t":"result"})"}},
      // The t value is never altered, even when it spells the secret.
      {"progress",
       "in progress",
       {R"({"status":"listing up to 20 messages","t":"progress"})",
        R"({"ok":true,"output":"No messages in [redacted].","t":"result"})"}},
  };
  for (const auto& c : cases) {
    FakeProvider box;
    box.phrase = c.phrase;
    JsonIn r = imapRequest({"list"});
    r["connections"]["mailbox"]["password"] = c.password;
    EXPECT_EQ(runRequest(r, &box).lines, c.lines) << c.password;
  }
}

// Redaction has to come before text is put on one line, fenced, quoted or cut. Each of these
// changes a secret's spelling, and a search for the original would then miss it.
TEST(Run, RedactsEveryFormASecretTakesBeforeAnythingIsCut) {
  // With 993 characters of padding, a limit of 1000 leaves room for seven more, so a cut made
  // first would leave "box-pas", which no longer matches the password.
  const std::string pad(993, 'x');
  const struct {
    std::string name;
    std::string password;
    // In the last row the token is the start of the password. Replacing the token first would
    // leave "-SECRETPART" standing, so the longer secret has to go first.
    std::string accessToken;
    std::string subject, body;  // of the message read
    std::string failure;        // the back end's failure text, when it fails the read
    std::string leak;           // what must not be written anywhere
  } cases[] = {
      {"blanks put on one line", "box  pass\tword-77", "", "Re: box  pass\tword-77", "hi", "",
       "word-77"},
      {"rewritten by the fence", "box<<<password-77", "", "hello", "pw box<<<password-77", "",
       "password-77"},
      {"quoted in the server's echo", "box\"pass\\word-77", "", "", "",
       "The server answered: " + quote("box\"pass\\word-77"), "word-77"},
      {"cut by maxBodyChars", "box-password-77", "", "hello", pad + "box-password-77", "",
       "xbox-p"},
      {"a token that begins the password", "abcdefgh12-SECRETPART", "abcdefgh12", "hello",
       "abcdefgh12-SECRETPART", "", "SECRETPART"},
  };
  for (const auto& c : cases) {
    FakeProvider box;
    FullMessage msg;
    msg.ID = "7";
    msg.Subject = c.subject;
    msg.Text = c.body;
    box.messages["7"] = msg;
    // Keyed by the operation's name; the fake then returns this text instead of the message.
    if (!c.failure.empty()) box.failures["read"] = c.failure;
    JsonIn r = imapRequest({"read 7"}, {{"maxBodyChars", 1000}});
    r["connections"]["mailbox"]["password"] = c.password;
    if (!c.accessToken.empty()) r["connections"]["mailbox"]["accessToken"] = c.accessToken;
    auto out = runRequest(r, &box);
    // Only the start of the mark is looked for, because in the cut row the limit falls inside
    // "[redacted]" and leaves seven of its ten characters.
    EXPECT_NE(out.raw.find("[redac"), std::string::npos) << c.name << "\n" << out.raw;
    EXPECT_EQ(out.raw.find(c.leak), std::string::npos) << c.name << "\n" << out.raw;
  }
}

TEST(Run, RedactsTheAccessTokenInsideStoredDocuments) {
  FakeProvider box("Gmail");
  // The token doubles as the message id, so it reaches the output through a field that is not free
  // text.
  box.listed = {{"tok-secret-123", "", "a", "b", "c", true, ""}};
  JsonIn r = imapRequest({"list"});
  // Replaces the whole connection, so the token is its only secret.
  r["connections"]["mailbox"] = {{"kind", "google"}, {"accessToken", "tok-secret-123"}};
  auto out = runRequest(r, &box);
  EXPECT_EQ(out.raw.find("tok-secret-123"), std::string::npos) << out.raw;
  EXPECT_NE(out.text().find("[redacted] | thread"), std::string::npos) << out.text();
}

TEST(Run, QuietOnlyForWatchInstructionsThatSayNothing) {
  FakeProvider box;
  auto out = runRequest(imapRequest({"list"}), &box);
  // The key is left out altogether rather than written as false.
  EXPECT_FALSE(out.result().contains("quiet"));
}

TEST(Run, LargeRequestsAndOddInstructionsNeverCrash) {
  FakeProvider box;
  // 3 << 20 is 3,145,728 bytes. The other two need escaping when the error repeats them: control
  // bytes, and quotes that each take two characters in JSON.
  JsonIn r = imapRequest({std::string(3 << 20, 'x'), "\x01\x02\"\t\r", std::string(50000, '"')});
  auto out = runRequest(r, &box);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.result()["t"], "result");

  // Deep nesting in a key the run ignores.
  const std::string deep = R"({"work":[{"instruction":"list"}],"extra":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  // Only a result line is asked for, not a status: the 100,000 nested arrays must not exhaust the
  // stack, whether they are parsed or refused.
  auto nested = runText(deep, &box);
  EXPECT_EQ(nested.result()["t"], "result");
}

TEST(Run, InvalidUtf8InInstructionsIsShownAsReplacement) {
  FakeProvider box;
  // The byte FF cannot occur in UTF-8. It does not make the request unreadable: it turns into
  // U+FFFD, and the run goes on to fail on the unknown command.
  auto out = runText(
      "{\"work\":[{\"instruction\":\"l\xffst\"}],\"connections\":{\"mailbox\":"
      "{\"kind\":\"imap\",\"password\":\"pw\"}}}",
      &box);
  EXPECT_EQ(out.text(), "Unknown command \"l\uFFFDst\". " + kHelpText);
}

}  // namespace
}  // namespace mail
