// The worked examples of docs/request.md, run through the built program: each request as the
// reference shows it, pointed at a local server or fake in place of the real one, and its output
// lines compared with the ones the reference shows. A string written "…" there stands for any
// string (a time, say); everything else must be as shown, so the reference cannot drift from the
// program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_service.h"
#include "json.h"
#include "plugin_process.h"
#include "server_env.h"
#include "server_rows.h"

namespace mail {
namespace {

using testing::FakeService;
using testing::PluginRun;
using testing::runPlugin;

struct Example {
  std::string request;             // the JSON text as shown
  std::vector<std::string> output;  // the output lines as shown
};

// The examples of the reference by name: "<!-- example NAME -->" before the request's code
// block, "<!-- output NAME -->" before the block of output lines.
std::map<std::string, Example> examples() {
  std::ifstream in(std::string(MAIL_DOCS_DIR) + "/request.md");
  std::map<std::string, Example> out;
  std::string line, name, kind;
  bool inBlock = false;
  std::string block;
  while (std::getline(in, line)) {
    if (!inBlock && line.rfind("<!-- example ", 0) == 0) {
      kind = "example";
      name = line.substr(13, line.find(" -->") - 13);
    } else if (!inBlock && line.rfind("<!-- output ", 0) == 0) {
      kind = "output";
      name = line.substr(12, line.find(" -->") - 12);
    } else if (line.rfind("```", 0) == 0) {
      if (!inBlock) {
        inBlock = true;
        block.clear();
        continue;
      }
      inBlock = false;
      if (kind == "example") out[name].request = block;
      if (kind == "output") {
        std::istringstream lines(block);
        for (std::string l; std::getline(lines, l);)
          if (!l.empty()) out[name].output.push_back(l);
      }
      kind.clear();
    } else if (inBlock) {
      block += line + "\n";
    }
  }
  return out;
}

// Whether the value matches the one shown: "…" matches any string.
bool matches(const JsonIn& shown, const JsonIn& got) {
  if (shown.is_string() && shown.get<std::string>() == "…") return got.is_string();
  if (shown.type() != got.type()) return false;
  if (shown.is_object()) {
    if (shown.size() != got.size()) return false;
    for (auto it = shown.begin(); it != shown.end(); ++it)
      if (!got.contains(it.key()) || !matches(it.value(), got[it.key()])) return false;
    return true;
  }
  if (shown.is_array()) {
    if (shown.size() != got.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (!matches(shown[i], got[i])) return false;
    return true;
  }
  return shown == got;
}

// Runs the example's request, changed by `adapt`, and compares the lines with those shown.
void expectAsShown(const std::string& name, const std::function<void(JsonIn&)>& adapt,
                   int status = 0) {
  const auto all = examples();
  const auto it = all.find(name);
  ASSERT_NE(it, all.end()) << "docs/request.md has no example " << name;
  JsonIn request = JsonIn::parse(it->second.request, nullptr, false);
  ASSERT_FALSE(request.is_discarded()) << name << ": the request is not JSON";
  adapt(request);
  const PluginRun run = runPlugin(MAIL_PLUGIN_BINARY, request.dump());
  EXPECT_EQ(run.status, status) << name << "\n" << run.out << run.err;
  const auto& shown = it->second.output;
  std::string got;
  for (const auto& l : run.lines) got += l + "\n";
  ASSERT_EQ(run.lines.size(), shown.size()) << name << ": the program wrote\n" << got;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    JsonIn want = JsonIn::parse(shown[i], nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << name << ": output line " << i + 1 << " is not JSON";
    EXPECT_TRUE(matches(want, run.decoded[i]))
        << name << ", line " << i + 1 << "\nshown: " << shown[i] << "\ngot:   " << run.lines[i]
        << "\nthe program wrote\n" << got;
  }
}

// ---- IMAP with SMTP, against the Dovecot of the test servers ----

class DocsImap : public ServerRowTest {};
INSTANTIATE_TEST_SUITE_P(Servers, DocsImap, ::testing::Values("modern"), serverRowName);

TEST_P(DocsImap, TheImapExampleRunsAsShown) {
  add("INBOX",
      "From: Ann Lee <ann@partner.example>\r\nTo: member@example.com\r\n"
      "Subject: Meeting on Tuesday?\r\nDate: Mon, 14 Dec 2026 09:30:00 +0100\r\n"
      "Message-ID: <meeting-1@partner.example>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "Hi, does Tuesday at 10 suit you? The agenda is at https://partner.example/agenda.\r\n"
      "Ann\r\n");
  expectAsShown("imap", [&](JsonIn& request) {
    JsonIn& c = request["connections"]["mailbox"];
    c["username"] = user;
    c["password"] = testServers()->boxPassword;
    c["imap"] = {{"host", "127.0.0.1"}, {"port", server().imapsPort}, {"security", "TLS"}};
    c["smtp"] = {{"host", "127.0.0.1"}, {"port", server().submissionPort},
                 {"security", "STARTTLS"}};
  });
}

// ---- Google and Microsoft, against the fakes of their services ----

// The fake started with the example's own access token, and the program pointed at it.
std::unique_ptr<FakeService> fakeFor(const std::string& service, const std::string& name,
                                     const char* variable) {
  const auto all = examples();
  if (!all.count(name)) return nullptr;
  const JsonIn request = JsonIn::parse(all.at(name).request, nullptr, false);
  if (request.is_discarded()) return nullptr;
  auto fake = FakeService::start(service, request["connections"]["mailbox"]["accessToken"]);
  if (fake) setenv(variable, fake->root().c_str(), 1);
  return fake;
}

TEST(Docs, TheGoogleExamplesRunAsShown) {
  auto fake = fakeFor("gmail", "google", "MAIL_PLUGIN_TEST_GMAIL_BASE");
  ASSERT_NE(fake, nullptr);
  const std::string raw =
      "From: Ann Lee <ann@partner.example>\r\nTo: member@example.com\r\n"
      "Subject: Contract draft\r\nDate: Tue, 15 Dec 2026 08:00:00 +0000\r\n"
      "Message-ID: <contract-7@partner.example>\r\n\r\nThe draft is attached; comments welcome.\r\n";
  fake->load({{"historyId", "4182"},
              {"emailAddress", "member@example.com"},
              {"messages",
               {{{"id", "18f3a2b4c5d6e7f8"},
                 {"threadId", "18f3a2b4c5d6e7f8"},
                 {"labelIds", {"INBOX", "UNREAD"}},
                 {"internalDate", "1797321600000"},
                 {"raw", raw}}}}});
  expectAsShown("google", [](JsonIn&) {});

  // Mail arrives; the next run hands back the documents the first stored.
  fake->deliver({{"id", "18f3a2b4c5d6e800"},
                 {"threadId", "18f3a2b4c5d6e800"},
                 {"labelIds", {"INBOX", "UNREAD"}},
                 {"raw",
                  "From: Bo Berg <bo@partner.example>\r\nTo: member@example.com\r\n"
                  "Subject: Invoice 1042\r\nDate: Wed, 16 Dec 2026 07:45:00 +0000\r\n"
                  "Message-ID: <invoice-1042@partner.example>\r\n\r\nPlease find the invoice "
                  "for December.\r\n"}});
  expectAsShown("google-next", [](JsonIn&) {});
}

TEST(Docs, TheMicrosoftExampleRunsAsShown) {
  auto fake = fakeFor("graph", "microsoft", "MAIL_PLUGIN_TEST_GRAPH_BASE");
  ASSERT_NE(fake, nullptr);
  fake->load(
      {{"emailAddress", "member@example.com"},
       {"messages",
        {{{"id", "AAMkAGI2TAAA="},
          {"folder", "inbox"},
          {"conversationId", "AAQkAGI2TconvA="},
          {"from", {{"name", "Ann Lee"}, {"address", "ann@partner.example"}}},
          {"to", {{{"name", "Member"}, {"address", "member@example.com"}}}},
          {"subject", "Quarterly figures"},
          {"receivedDateTime", "2026-12-16T14:05:00Z"},
          {"isRead", false},
          {"internetMessageId", "<q4-figures@partner.example>"},
          {"body",
           {{"contentType", "html"},
            {"content", "<p>The figures for Q4 are in. Can you confirm by <b>Friday</b>?</p>"}}}}}}});
  expectAsShown("microsoft", [](JsonIn&) {});
}

}  // namespace
}  // namespace mail
